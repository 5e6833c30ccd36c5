#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
set -euo pipefail
packages=(
  g++ cmake make pkg-config git
  qt6-base-dev libgl-dev
  libpcre2-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev
  clamav clamav-daemon clamdscan clamav-freshclam
  spamassassin spamc spamd gnupg util-linux xdg-utils
  python3 procps openssl
  libglib2.0-dev libsecret-1-dev
  gsettings-desktop-schemas dconf-gsettings-backend dconf-service
  dbus gnome-keyring libsecret-tools libglib2.0-bin
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
# The packages start the machine's own clamd, freshclam and spamd services;
# Quorvane runs private daemons of its own and never needs them.
for svc in clamav-daemon clamav-freshclam spamd spamassassin; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
    ${sudo:-} systemctl stop "$svc" || true
  fi
done

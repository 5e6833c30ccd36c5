#!/usr/bin/env bash
# Builds Quorvane and runs it against a mail-server stand-in in demo/ (kept
# between runs, ignored by git), with its data tree "demo/Quorvane Files".
#
# With a display the windows show; without one the program runs on Qt's
# offscreen platform. Either way the script prints the log's new lines as they
# come. Once the program has started it drops a demo batch through the
# stand-in (a clean message, a GTUBE spam and a message carrying a test virus)
# and prints where each one ended. Ctrl-C shuts the program down by its
# shutdown sequence. With --once the script does that itself after the batch.
#
# Without network and without ClamAV signatures of the system's, the script
# installs a one-line demo signature (the demo virus's marker) and keeps
# SpamAssassin off the network, so the demo runs anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
once=false
[[ "${1:-}" == "--once" ]] && once=true

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quorvane mailserver_standin
standin=build/tools/mailserver_standin/mailserver_standin
program=build/src/ui/quorvane

demo="$project/demo"
server="$demo/server"
home="$demo"
data="$home/Quorvane Files"
mkdir -p "$demo"
[[ -e "$server/EIMS Server X" ]] || "$standin" init "$server" --version 5.0 >/dev/null

# A virus signature the demo virus carries, when the system has none.
has_signatures=false
for file in /var/lib/clamav/*.cvd /var/lib/clamav/*.cld; do
  [[ -e "$file" ]] && has_signatures=true
done
if ! $has_signatures; then
  mkdir -p "$demo/signatures"
  # "QUORVANE-DEMO-VIRUS-MARKER" in hex.
  echo "Quorvane.Demo.Virus:0:*:51554f5256414e452d44454d4f2d56495255532d4d41524b4552" \
    >"$demo/signatures/quorvane-demo.ndb"
  export QUORVANE_CLAMAV_DB="$demo/signatures"
fi
# SpamAssassin stays off the network (no lookups that would stall offline).
mkdir -p "$data/SpamAssassin/Rules"
printf 'dns_available no\nskip_rbl_checks 1\n' >"$data/SpamAssassin/Rules/zz_demo.cf"

export QUORVANE_HOME="$home"
export QUORVANE_MAIL_SERVER="$server/EIMS Server X"
log="$data/Logs/Quorvane.log"
lines_before=0
[[ -f "$log" ]] && lines_before=$(tr '\r' '\n' <"$log" | wc -l)

echo "== Quorvane runs in $demo (Ctrl-C quits)"
"$program" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT TERM

# The log's new lines as they come (its line ends are CR by default).
(
  while [[ ! -f "$log" ]]; do sleep 0.5; done
  tail -n +"$((lines_before + 1))" -F --pid="$pid" "$log" 2>/dev/null | stdbuf -o0 tr '\r' '\n' | sed -u 's/^/log: /'
) &
tailer=$!

# The writer starts as the last step of the start: the banner is in the file
# once the program runs.
started=false
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  if [[ -f "$log" ]] && tail -c 4096 "$log" | tr '\r' '\n' | grep -q "APPLICATION STARTUP"; then
    started=true
    break
  fi
  sleep 0.5
done

if $started; then
  batch="$demo/batch"
  rm -rf "$batch" "$demo/delivered"
  mkdir -p "$batch" "$demo/delivered"
  printf 'From: alice@example.org\r\nTo: bob@example.com\r\nSubject: Demo: lunch on Friday\r\n\r\nShall we meet at noon?\r\n' >"$batch/clean"
  cp tests/spam/data/gtube.eml "$batch/spam"
  sed -i 's/^Subject: .*/Subject: Demo: GTUBE spam/' "$batch/spam"
  printf 'From: mallory@example.net\r\nTo: bob@example.com\r\nSubject: Demo: invoice attached\r\n\r\nQUORVANE-DEMO-VIRUS-MARKER\r\nX5O!P%%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n' >"$batch/virus"
  echo "== dropping the demo batch into \"Received Mail\""
  declare -A names
  for kind in clean spam virus; do
    names[$kind]=$("$standin" drop "$server" "$batch/$kind" --from sender@example.org --to bob@example.com)
  done
  # Every message has ended somewhere once "Received Mail" and "Temp" are empty.
  for _ in $(seq 1 240); do
    [[ -z "$(find "$server/Mail Folder/Received Mail" "$data/Temp" -mindepth 1 2>/dev/null | head -1)" ]] && break
    sleep 0.5
  done
  "$standin" collect "$server" --into "$demo/delivered" >/dev/null || true
  echo "== where each message ended"
  for kind in clean spam virus; do
    name=${names[$kind]}
    place="still waiting"
    delivered=$(find "$demo/delivered" -name "$name*" -not -name '._*' | head -1)
    if [[ -n "$delivered" ]]; then
      flag=$(grep -m1 -i '^X-Spam-Flag:' "$delivered" | tr -d '\r' || true)
      place="delivered to \"Incoming Mail\"${flag:+ ($flag)}"
    elif [[ -f "$data/Mail/Quarantined/$name" ]]; then
      place="quarantined in \"Quorvane Files/Mail/Quarantined\""
    else
      found=$(find "$data" -name "$name" -not -name '._*' 2>/dev/null | head -1)
      [[ -n "$found" ]] && place="in ${found#"$demo/"}"
    fi
    printf '   %-6s %-28s %s\n' "$kind" "$name" "$place"
  done
  if $once; then kill -TERM "$pid"; else echo "== Quorvane keeps running; Ctrl-C quits"; fi
fi

# A Ctrl-C interrupts a wait while the program shuts down; its own status is
# the one the last wait gives, once it has ended.
while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
status=0
wait "$pid" || status=$?
sleep 1
kill "$tailer" 2>/dev/null || true
echo "== Quorvane ended (exit status $status)"
exit "$status"

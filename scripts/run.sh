#!/usr/bin/env bash
# Builds the programs and runs them. The desktop program is not built yet, so
# this runs the mail-server stand-in's demonstration: it lays out a server
# folder, drops two messages into "Received Mail", hands them on to
# "Incoming Mail" the way the filter would, and collects them again.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
standin=build/tools/mailserver_standin/mailserver_standin
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
echo "== mail-server stand-in demonstration in $demo"
"$standin" init "$demo/server" --version 5.0
printf 'From: alice@example.org\r\nTo: bob@example.com\r\nSubject: Hello\r\n\r\nHi Bob.\r\n' > "$demo/m1.txt"
printf 'From: carol@example.net\r\nTo: dave@example.com\r\nSubject: Relayed note\r\n\r\nBody.\r\n' > "$demo/m2.txt"
"$standin" drop "$demo/server" "$demo/m1.txt" --from alice@example.org --to bob@example.com
"$standin" drop "$demo/server" "$demo/m2.txt" --from carol@example.net --to dave@example.com --to erin@example.com --auth --relay
echo "== Received Mail:"
"$standin" list "$demo/server"
"$standin" pass "$demo/server"
echo "== collected from Incoming Mail:"
"$standin" collect "$demo/server"

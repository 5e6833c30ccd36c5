#!/bin/sh
# quorvane-rules as the night test needs it: its compression stops itself, as
# the SpamAssassin user may stop it, and ends only when it is killed; every
# other sub-command finds nothing to do (1: "no").
if [ "$1" = compress ]; then
  kill -STOP $$
  exit 2
fi
exit 1

#!/usr/bin/env bash
# Stops what scripts/start-services.sh started, by the pids it recorded, and removes its files.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state=$here/build/services
if [ -f "$state/pids" ]; then
  # The daemon first: it withdraws its services over the bus on the way out.
  for pid in $(tac "$state/pids"); do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
fi
if [ -f "$state/dir" ]; then
  dir=$(cat "$state/dir")
  case $dir in /tmp/qel-services-*) rm -rf "$dir" ;; esac
fi
rm -f "$state/pids" "$state/env" "$state/dir"
exit 0

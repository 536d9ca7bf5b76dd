#!/usr/bin/env bash
# The first README command started twice in a row, as a newcomer does after Ctrl-C: each start
# must reach the line that says everything runs, and Ctrl-C must stop both programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for start in 1 2; do
  log="$work/run-$start.log"
  # A process group of its own, so the interrupt reaches every program as Ctrl-C would.
  setsid "$root/scripts/run.sh" --work "$work/folder" >"$log" 2>&1 &
  pid=$!
  ready=no
  for _ in $(seq 600); do
    if grep -q "Ctrl-C stops both programs" "$log"; then ready=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ $ready != yes ]]; then
    cat "$log"
    kill -INT -- "-$pid" 2>/dev/null || true
    echo "start $start: scripts/run.sh did not reach its ready line"
    exit 1
  fi
  kill -INT -- "-$pid"
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL -- "-$pid" || true
    echo "start $start: Ctrl-C did not stop scripts/run.sh within 30 s"
    exit 1
  fi
  echo "start $start: ready, then stopped by Ctrl-C"
done
grep -q "Registered the terminal" "$work/run-1.log"
grep -q "The terminal was registered before" "$work/run-2.log"

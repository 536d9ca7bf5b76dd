#!/usr/bin/env bash
# The CI launcher as a POS team's CI uses it: started in a folder of its own, it prints one JSON
# line; a receipt posted to the printed URL is issued; SIGTERM stops both programs.
#
#   tests/scripts/sandbox_launcher_test.sh BUILD-DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -z "$pid" ]] || kill -KILL -- "-$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A process group of its own, so nothing it started can outlive a failed test.
setsid "$root/scripts/sandbox.sh" --folder "$work/folder" --build "$build" \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 300); do
  # A whole line: the launcher writes it in more than one piece.
  [[ $(wc -l <"$work/out") -ge 1 ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
line=$(head -n1 "$work/out")
if [[ -z "$line" ]]; then
  cat "$work/err" "$work/folder/console.log" "$work/folder/sandbox/console.log" 2>/dev/null || true
  echo "the launcher printed no line within 30 s"
  exit 1
fi
[[ $(wc -l <"$work/out") -eq 1 ]] || { cat "$work/out"; echo "more than one line on stdout"; exit 1; }

field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$line"; }
receipt_url=$(field receipt)
[[ $receipt_url == http://127.0.0.1:*/rest/receipt ]] || { echo "no receipt URL in: $line"; exit 1; }
[[ -n "$(field user)" && -n "$(field password)" ]] || { echo "no demo credentials in: $line"; exit 1; }

answer=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' \
  --data @"$root/config/sample-receipt.json" "$receipt_url")
if [[ $answer != *'"status":"SUCCESS"'*' 200' ]]; then
  echo "the posted receipt was not issued: $answer"
  exit 1
fi

service_port=$(sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|' <<<"$receipt_url")
kill -TERM "$pid"
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "SIGTERM did not stop the launcher within 15 s"
  exit 1
fi
pid=""
if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then
  echo "the service still listens after the launcher stopped"
  exit 1
fi
echo "launcher: one line, a receipt issued, stopped by SIGTERM"

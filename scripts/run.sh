#!/usr/bin/env bash
# Installs what is missing, builds Kvitra and runs it with the sample settings
# (config/kvitra.ini) on SQLite in the working folder work-run/, together with the sandbox: a
# local stand-in for the central and identity servers, so the whole job works offline. The
# terminal is registered with the sandbox's demo operator and a first send pass is made; then
# the commands to try are printed. Ctrl-C stops both programs.
#
#   scripts/run.sh [--work DIR]      DIR: the working folder (default work-run/ in the checkout)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/work-run"
if [[ $# -ge 2 && $1 == --work ]]; then
  mkdir -p "$2"
  work=$(cd "$2" && pwd)
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/run.sh [--work DIR]" >&2
  exit 2
fi

launcher=run.sh
# shellcheck source=scripts/lib/launch.sh
source "$root/scripts/lib/launch.sh"
# Whatever step fails, say which and what to do rather than end without a word.
trap 'echo "run.sh: this step failed (line $LINENO): $BASH_COMMAND" >&2
      echo "Read the message above; fix it and start scripts/run.sh again." >&2' ERR

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kvitra kvitra-sandbox -j"$(nproc)"

mkdir -p "$work/sandbox"
[[ -f "$work/kvitra.ini" ]] || cp "$root/config/kvitra.ini" "$work/kvitra.ini"
[[ -f "$work/sandbox/shop.json" ]] || cp "$root/config/sandbox-shop.json" "$work/sandbox/shop.json"

central_url=$(setting General veskoUrl)
identity_url=$(setting auth url)
realm=$(setting auth realm)
key_file=$(setting General transportKeyFile)
[[ "$key_file" == /* ]] || key_file="$work/$key_file"
service_port=$(setting http port)
service_url="http://127.0.0.1:$service_port"

for port in "$(port_of "$central_url")" "$(port_of "$identity_url")" "$service_port"; do
  for _ in $(seq 50); do listening "$port" || break; sleep 0.1; done
  listening "$port" && fail "port $port on 127.0.0.1 is taken by another program." \
    "Stop it (an earlier run.sh still stopping, or another service) and start again."
done

trap stop INT TERM EXIT

sandbox_log="$work/sandbox/console.log"
: >"$sandbox_log"
"$root/build/kvitra-sandbox" --folder "$work/sandbox" --shop-data "$work/sandbox/shop.json" \
  --central-port "$(port_of "$central_url")" --identity-port "$(port_of "$identity_url")" \
  --realm "$realm" --transport-key-file "$key_file" \
  --console-origin "$service_url" --console-origin "http://localhost:$service_port" \
  >"$sandbox_log" 2>&1 &
pids+=($!)
wait_until_listening "$(port_of "$central_url")" "${pids[-1]}" "The sandbox" "$sandbox_log"
wait_until_listening "$(port_of "$identity_url")" "${pids[-1]}" "The sandbox" "$sandbox_log"
# It prints its credentials once both servers listen (the log was emptied before the start).
for _ in $(seq 100); do grep -q "Sandbox ready" "$sandbox_log" && break; sleep 0.1; done
read_demo_operator "$sandbox_log"
cat "$sandbox_log"

service_log="$work/console.log"
: >"$service_log"
(cd "$work" && exec "$root/build/kvitra") > >(tee -a "$service_log") 2>&1 &
pids+=($!)
wait_until_listening "$service_port" "${pids[-1]}" "Kvitra" "$service_log"

register_terminal

cat <<EOF

Kvitra runs on $service_url against the sandbox on $central_url.
Operator console: $service_url/web/ (open it in a browser on this machine)
Try:
  # post a sample sale: the answer carries "SUCCESS", a lottery number and the QR text
  curl -s -H 'Content-Type: application/json' --data @$root/config/sample-receipt.json $service_url/rest/receipt
  # send the stored receipts now instead of within the hour
  curl -s $service_url/rest/sendData
  # what the sandbox received and its verdicts
  curl -s ${central_url}sandbox/receipts
  # a sale of 10.13: the sandbox rejects totals ending in .13 on purpose; after two send passes
  curl -s -H 'Content-Type: application/json' --data @$root/config/sample-receipt-rejected.json $service_url/rest/receipt
  curl -s $service_url/rest/receipt/invalid/list
Ctrl-C stops both programs.
EOF
wait "${pids[1]}"

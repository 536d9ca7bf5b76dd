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

# Whatever step fails, say which and what to do rather than end without a word.
trap 'echo "run.sh: this step failed (line $LINENO): $BASH_COMMAND" >&2
      echo "Read the message above; fix it and start scripts/run.sh again." >&2' ERR
fail() {
  echo "run.sh: $1" >&2
  [[ $# -lt 2 ]] || echo "$2" >&2
  exit 1
}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kvitra kvitra-sandbox -j"$(nproc)"

mkdir -p "$work/sandbox"
[[ -f "$work/kvitra.ini" ]] || cp "$root/config/kvitra.ini" "$work/kvitra.ini"
[[ -f "$work/sandbox/shop.json" ]] || cp "$root/config/sandbox-shop.json" "$work/sandbox/shop.json"

# A value of the settings file: setting SECTION KEY.
setting() {
  awk -v section="[$1]" -v key="$2" '
    { sub(/\r$/, "") }
    /^[[:space:]]*\[/ { gsub(/[[:space:]]/, ""); current = $0; next }
    current == section && $0 ~ "^[[:space:]]*" key "[[:space:]]*=" {
      sub(/^[^=]*=[[:space:]]*/, ""); sub(/[[:space:]]+$/, ""); print; exit
    }' "$work/kvitra.ini"
}
port_of() { sed -E 's|^[a-z]+://[^:/]+:([0-9]+).*|\1|' <<<"$1"; }
central_url=$(setting General veskoUrl)
identity_url=$(setting auth url)
realm=$(setting auth realm)
key_file=$(setting General transportKeyFile)
[[ "$key_file" == /* ]] || key_file="$work/$key_file"
service_port=$(setting http port)
service_url="http://127.0.0.1:$service_port"

# True when something accepts connections on the port of 127.0.0.1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$(port_of "$central_url")" "$(port_of "$identity_url")" "$service_port"; do
  for _ in $(seq 50); do listening "$port" || break; sleep 0.1; done
  listening "$port" && fail "port $port on 127.0.0.1 is taken by another program." \
    "Stop it (an earlier run.sh still stopping, or another service) and start again."
done

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop INT TERM EXIT

# Waits until the program answers on the port; a program that ends first fails the script with
# its console output.
wait_until_listening() {
  local port=$1 pid=$2 name=$3 log=$4
  for _ in $(seq 300); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  fail "$name did not start (its output is above, and in $log)."
}

sandbox_log="$work/sandbox/console.log"
: >"$sandbox_log"
"$root/build/kvitra-sandbox" --folder "$work/sandbox" --shop-data "$work/sandbox/shop.json" \
  --central-port "$(port_of "$central_url")" --identity-port "$(port_of "$identity_url")" \
  --realm "$realm" --transport-key-file "$key_file" >"$sandbox_log" 2>&1 &
pids+=($!)
wait_until_listening "$(port_of "$central_url")" "${pids[-1]}" "The sandbox" "$sandbox_log"
wait_until_listening "$(port_of "$identity_url")" "${pids[-1]}" "The sandbox" "$sandbox_log"
# It prints its credentials once both servers listen (the log was emptied before the start).
for _ in $(seq 100); do grep -q "Sandbox ready" "$sandbox_log" && break; sleep 0.1; done
read -r user password < <(sed -n 's/.*demo operator: *user \([^ ]*\) password \([^ ]*\).*/\1 \2/p' \
  "$sandbox_log") || true
[[ -n "${password:-}" ]] || fail "the sandbox printed no demo operator." "$(cat "$sandbox_log")"
cat "$sandbox_log"

service_log="$work/console.log"
: >"$service_log"
(cd "$work" && exec "$root/build/kvitra") > >(tee -a "$service_log") 2>&1 &
pids+=($!)
wait_until_listening "$service_port" "${pids[-1]}" "Kvitra" "$service_log"

# Registration as a set-up client does it: the operator's token from the identity server, then
# the terminal registered for the operator. A terminal registered earlier stays as it is.
token=$(curl -s --data-urlencode "username=$user" --data-urlencode "password=$password" \
  -d grant_type=password -d client_id="$(setting auth clientId)" \
  "${identity_url}realms/$realm/protocol/openid-connect/token" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[[ -n "$token" ]] || fail "the sandbox's identity server gave no token to the demo operator."
answer=$(curl -s -w ' %{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '{"operatorId":1}' "$service_url/rest/create")
case "$answer" in
  *' 200') echo "Registered the terminal with the sandbox's demo operator." ;;
  *'already configured'*) echo "The terminal was registered before." ;;
  *) fail "registration failed: $answer" \
    "If the sandbox's folder was deleted but not $work, delete $work and start again." ;;
esac
# A first send pass brings the district codes and bank accounts and opens the lottery.
curl -s -o /dev/null "$service_url/rest/sendData" || fail "the first send pass got no answer."

cat <<EOF

Kvitra runs on $service_url against the sandbox on $central_url. Try:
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

#!/usr/bin/env bash
# Installs what is missing, builds Kvitra and runs it with the sample settings
# (config/kvitra.ini) on SQLite in the working folder work-run/, together with the sandbox: a
# local stand-in for the central and identity servers, so the whole job works offline. The
# terminal is registered with the sandbox's demo operator and a first send pass is made; then
# the commands to try are printed. Ctrl-C stops both programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target kvitra kvitra-sandbox -j"$(nproc)"

work="$root/work-run"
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
service_url="http://127.0.0.1:$(setting http port)"

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop INT TERM EXIT

# Waits until the file holds the text or the process has ended.
wait_for_text() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "$4 did not start:" >&2
  cat "$1" >&2
  exit 1
}

"$root/build/kvitra-sandbox" --folder "$work/sandbox" --shop-data "$work/sandbox/shop.json" \
  --central-port "$(port_of "$central_url")" --identity-port "$(port_of "$identity_url")" \
  --realm "$realm" --transport-key-file "$key_file" >"$work/sandbox/console.log" 2>&1 &
pids+=($!)
wait_for_text "$work/sandbox/console.log" "Sandbox ready" "${pids[-1]}" "The sandbox"
cat "$work/sandbox/console.log"
read -r user password < <(sed -n 's/.*demo operator: *user \([^ ]*\) password \([^ ]*\).*/\1 \2/p' \
  "$work/sandbox/console.log")

(cd "$work" && exec "$root/build/kvitra") &
pids+=($!)
for _ in $(seq 200); do
  curl -s -o /dev/null "$service_url/rest/info" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "Kvitra did not start" >&2; exit 1; }
  sleep 0.1
done

# Registration as a set-up client does it: the operator's token from the identity server, then
# the terminal registered for the operator. A terminal registered earlier stays as it is.
token=$(curl -s --data-urlencode "username=$user" --data-urlencode "password=$password" \
  -d grant_type=password -d client_id="$(setting auth clientId)" \
  "${identity_url}realms/$realm/protocol/openid-connect/token" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
answer=$(curl -s -w ' %{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '{"operatorId":1}' "$service_url/rest/create")
case "$answer" in
  *' 200') echo "Registered the terminal with the sandbox's demo operator." ;;
  *'already configured'*) echo "The terminal was registered before." ;;
  *) echo "Registration failed: $answer" >&2; exit 1 ;;
esac
# A first send pass brings the district codes and bank accounts and opens the lottery.
curl -s -o /dev/null "$service_url/rest/sendData"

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

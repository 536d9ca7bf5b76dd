#!/usr/bin/env bash
# Starts the built sandbox and service on free ports of 127.0.0.1 in a folder of the caller's
# choice, registers the terminal with the sandbox's demo operator, makes the first send pass and
# prints one JSON line with the URLs and the demo credentials; then stays until stopped
# (SIGTERM or Ctrl-C stop both programs). Meant for a POS team's CI: no sudo, nothing installed,
# and the programs are built only when they are missing.
#
#   scripts/sandbox.sh --folder DIR [--build DIR] [-- SANDBOX-FLAGS...]
#
# DIR keeps the service's settings, database and logs and the sandbox's state (sandbox/); a
# later start in the same folder keeps the registration. --build names the folder of the built
# programs (default build/ of the checkout). Flags after -- go to kvitra-sandbox, e.g.
# --reject-total-suffix ''. The programs' own output goes to DIR/console.log and
# DIR/sandbox/console.log; standard output carries the JSON line only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
launcher=sandbox.sh
# shellcheck source=scripts/lib/launch.sh
source "$root/scripts/lib/launch.sh"

usage="usage: scripts/sandbox.sh --folder DIR [--build DIR] [-- SANDBOX-FLAGS...]"
work=""
build="$root/build"
sandbox_flags=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --folder) [[ $# -ge 2 ]] || fail "$usage"; mkdir -p "$2"; work=$(cd "$2" && pwd); shift 2 ;;
    --build) [[ $# -ge 2 ]] || fail "$usage"; build=$(cd "$2" && pwd); shift 2 ;;
    --) shift; sandbox_flags=("$@"); break ;;
    *) fail "$usage" ;;
  esac
done
[[ -n "$work" ]] || fail "$usage"

if [[ ! -x "$build/kvitra" || ! -x "$build/kvitra-sandbox" ]]; then
  echo "sandbox.sh: building kvitra and kvitra-sandbox in $build" >&2
  [[ -f "$build/build.ninja" ]] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target kvitra kvitra-sandbox >&2
fi

mkdir -p "$work/sandbox"
[[ -f "$work/kvitra.ini" ]] || cp "$root/config/kvitra.ini" "$work/kvitra.ini"
[[ -f "$work/sandbox/shop.json" ]] || cp "$root/config/sandbox-shop.json" "$work/sandbox/shop.json"

trap stop INT TERM EXIT

realm=$(setting auth realm)
key_file=$(setting General transportKeyFile)
[[ "$key_file" == /* ]] || key_file="$work/$key_file"

# The sandbox takes free ports and says which.
sandbox_log="$work/sandbox/console.log"
: >"$sandbox_log"
"$build/kvitra-sandbox" --folder "$work/sandbox" --shop-data "$work/sandbox/shop.json" \
  --central-port 0 --identity-port 0 --realm "$realm" --transport-key-file "$key_file" \
  "${sandbox_flags[@]}" >"$sandbox_log" 2>&1 &
pids+=($!)
wait_for_line "Sandbox ready" "${pids[-1]}" "The sandbox" "$sandbox_log"
central_url=$(sed -n 's/^ *central server: *\([^ ]*\) .*/\1/p' "$sandbox_log" | head -n1)
identity_url=$(sed -n 's/^ *identity server: *\([^ ]*\) .*/\1/p' "$sandbox_log" | head -n1)
read_demo_operator "$sandbox_log"
[[ -n "$central_url" && -n "$identity_url" ]] || fail "the sandbox printed no URLs." "$(cat "$sandbox_log")"

# So does the service, with port 0 in its settings.
set_setting General veskoUrl "$central_url"
set_setting auth url "$identity_url"
set_setting http host 127.0.0.1
set_setting http port 0
service_log="$work/console.log"
: >"$service_log"
(cd "$work" && exec "$build/kvitra") >"$service_log" 2>&1 &
pids+=($!)
wait_for_line "Kvitra listening on port" "${pids[-1]}" "Kvitra" "$service_log"
service_port=$(sed -n 's/.*Kvitra listening on port \([0-9]*\).*/\1/p' "$service_log" | head -n1)
service_url="http://127.0.0.1:$service_port"
wait_until_listening "$service_port" "${pids[-1]}" "Kvitra" "$service_log"

quiet=1 register_terminal

json_text() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}
printf '{"service":%s,"receipt":%s,"health":%s,"reference":%s,"centralServer":%s,' \
  "$(json_text "$service_url")" "$(json_text "$service_url/rest/receipt")" \
  "$(json_text "$service_url/rest/health")" "$(json_text "$service_url/openapi.json")" \
  "$(json_text "$central_url")"
printf '"sandboxReceipts":%s,"identityServer":%s,"realm":%s,"operator":{"user":%s,"password":%s},"folder":%s}\n' \
  "$(json_text "${central_url}sandbox/receipts")" "$(json_text "$identity_url")" \
  "$(json_text "$realm")" "$(json_text "$user")" "$(json_text "$password")" "$(json_text "$work")"

# Stays until stopped, or until one of the programs ends.
wait -n "${pids[@]}" || true

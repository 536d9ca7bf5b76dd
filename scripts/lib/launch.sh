# Shared by scripts/run.sh and scripts/sandbox.sh: starting the sandbox and the service and
# registering the terminal. Source it; the caller sets `launcher` (its name, for messages) and
# `work` (the working folder with kvitra.ini).

fail() {
  echo "$launcher: $1" >&2
  [[ $# -lt 2 ]] || echo "$2" >&2
  exit 1
}

# A value of the settings file: setting SECTION KEY.
setting() {
  awk -v section="[$1]" -v key="$2" '
    { sub(/\r$/, "") }
    /^[[:space:]]*\[/ { gsub(/[[:space:]]/, ""); current = $0; next }
    current == section && $0 ~ "^[[:space:]]*" key "[[:space:]]*=" {
      sub(/^[^=]*=[[:space:]]*/, ""); sub(/[[:space:]]+$/, ""); print; exit
    }' "$work/kvitra.ini"
}

# Sets KEY of SECTION in the settings file to VALUE (the key must be there).
set_setting() {
  awk -v section="[$1]" -v key="$2" -v value="$3" '
    { line = $0; sub(/\r$/, "", line) }
    line ~ /^[[:space:]]*\[/ { name = line; gsub(/[[:space:]]/, "", name); current = name }
    current == section && line ~ "^[[:space:]]*" key "[[:space:]]*=" { print key " = " value; next }
    { print }' "$work/kvitra.ini" >"$work/kvitra.ini.new"
  mv "$work/kvitra.ini.new" "$work/kvitra.ini"
}

# The programs started (their pids); `trap stop INT TERM EXIT` ends them with the script.
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

port_of() { sed -E 's|^[a-z]+://[^:/]+:([0-9]+).*|\1|' <<<"$1"; }

# True when something accepts connections on the port of 127.0.0.1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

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

# Waits until the program's console log holds a line matching the pattern; a program that ends
# first fails the script.
wait_for_line() {
  local pattern=$1 pid=$2 name=$3 log=$4
  for _ in $(seq 300); do
    grep -q "$pattern" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  fail "$name did not start (its output is above, and in $log)."
}

# The demo operator the sandbox printed in its log: sets `user` and `password`.
read_demo_operator() {
  local log=$1
  read -r user password < <(sed -n 's/.*demo operator: *user \([^ ]*\) password \([^ ]*\).*/\1 \2/p' \
    "$log") || true
  [[ -n "${password:-}" ]] || fail "the sandbox printed no demo operator." "$(cat "$log")"
}

# Registration as a set-up client does it: the operator's token from the identity server, then
# the terminal registered for the operator. A terminal registered earlier stays as it is. Then a
# first send pass, which brings the district codes and bank accounts and opens the lottery.
# Needs `identity_url`, `realm`, `service_url`, `user`, `password`; says what it did on stdout
# unless `quiet` is set.
register_terminal() {
  local token answer
  token=$(curl -s --data-urlencode "username=$user" --data-urlencode "password=$password" \
    -d grant_type=password -d client_id="$(setting auth clientId)" \
    "${identity_url}realms/$realm/protocol/openid-connect/token" |
    sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
  [[ -n "$token" ]] || fail "the sandbox's identity server gave no token to the demo operator."
  answer=$(curl -s -w ' %{http_code}' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{"operatorId":1}' "$service_url/rest/create")
  case "$answer" in
    *' 200') [[ -n "${quiet:-}" ]] || echo "Registered the terminal with the sandbox's demo operator." ;;
    *'already configured'*) [[ -n "${quiet:-}" ]] || echo "The terminal was registered before." ;;
    *) fail "registration failed: $answer" \
      "If the sandbox's folder was deleted but not $work, delete $work and start again." ;;
  esac
  curl -s -o /dev/null "$service_url/rest/sendData" || fail "the first send pass got no answer."
}

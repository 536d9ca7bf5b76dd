#!/usr/bin/env bash
# Builds the Debian package and tries it in a minimal Debian 12 root: install, files, service
# user, conffile and permissions, `systemd-analyze verify` of the unit, the program started as
# the service user from the installed layout answering /rest/info and stopping cleanly on
# SIGTERM, an upgrade to a rebuilt package keeping the database and the edited kvitra.ini, then
# remove (keeps /var/lib/kvitra) and purge (deletes it).
#
#   scripts/package-test.sh
#
# Needs root (chroot, a private mount namespace) and, the first time, the Debian mirror: the
# minimal root is made with debootstrap (minbase, systemd and the package's dependencies) and
# kept as a tarball in build-package-test/ for later runs (KVITRA_DEBIAN_MIRROR picks another
# mirror). The package is built from build/ (KVITRA_PACKAGE_BUILD picks another build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVITRA_PACKAGE_BUILD:-$root/build}
cache=$root/build-package-test
mirror=${KVITRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[[ $(id -u) -eq 0 ]] || { echo "package-test.sh: run as root (chroot)" >&2; exit 1; }
# Mounts made below vanish with this namespace, however the script ends.
if [[ -z ${KVITRA_PACKAGE_TEST_NS:-} ]]; then
  KVITRA_PACKAGE_TEST_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

started=$SECONDS
passed=0
step() { echo "== $* ($((SECONDS - started)) s)"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    fail "$what"
  fi
}

"$root/scripts/install-deps.sh"
mkdir -p "$cache"
work=$(mktemp -d "$cache/run.XXXXXX")
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill -KILL "$service_pid" 2>/dev/null
  umount -R "$work/root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "package, revision 1"
deb=$("$root/scripts/package.sh" --build-dir "$build" --revision 1 | tail -n 1)
cp "$deb" "$work/"
deb1=$work/$(basename "$deb")

# The root holds the package's dependencies already, so installing needs no network.
deps=$(dpkg-deb -f "$deb1" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/ //g' |
  sort -u | paste -sd, -)
base=$cache/debian12-$(echo "systemd,$deps" | sha256sum | cut -c1-16).tar
if [[ ! -f $base ]]; then
  step "minimal Debian 12 root with debootstrap (once per set of dependencies)"
  rm -f "$cache"/debian12-*.tar
  debootstrap --variant=minbase --include=systemd bookworm "$work/base" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log"
    fail "debootstrap"
  }
  # apt resolves what debootstrap cannot (virtual packages such as libspdlog1.10-fmt9).
  cp /etc/resolv.conf "$work/base/etc/resolv.conf"
  chroot "$work/base" apt-get install -y -qq --no-install-recommends ${deps//,/ } \
    >"$work/apt.log" 2>&1 || {
    tail -n 20 "$work/apt.log"
    fail "installing the dependencies into the root"
  }
  chroot "$work/base" apt-get clean
  tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$work/base"
fi
target=$work/root
mkdir "$target"
tar -C "$target" -xf "$base"
mount -t proc proc "$target/proc"
in_root() { chroot "$target" "$@"; }
owner_mode() { in_root stat -c '%a %U %G' "$1"; }

step "install"
cp "$deb1" "$target/tmp/"
in_root dpkg -i "/tmp/$(basename "$deb1")" </dev/null >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
for file in /usr/lib/kvitra/kvitra /usr/lib/kvitra/static/index.html /etc/kvitra/kvitra.ini \
  /lib/systemd/system/kvitra.service /usr/share/doc/kvitra/README.md; do
  check "installed $file" test -e "$target$file"
done
check "the sandbox is not installed" test ! -e "$target/usr/lib/kvitra/kvitra-sandbox"
check "the program answers its version" test "$(in_root /usr/lib/kvitra/kvitra version)" = 3.2.50
IFS=: read -r _ _ uid _ _ home shell <<<"$(in_root getent passwd kvitra)"
check "system user kvitra (uid $uid, home $home, shell $shell)" \
  test "$uid" -lt 1000 -a "$home" = /var/lib/kvitra -a "$shell" = /usr/sbin/nologin
check "group kvitra" bash -c "chroot '$target' getent group kvitra >/dev/null"
check "kvitra.ini is a conffile" \
  bash -c "chroot '$target' dpkg-query -W -f='\${Conffiles}\n' kvitra | grep -q '^ /etc/kvitra/kvitra.ini '"
check "/etc/kvitra: 750 root kvitra" test "$(owner_mode /etc/kvitra)" = "750 root kvitra"
check "kvitra.ini: 640 root kvitra" test "$(owner_mode /etc/kvitra/kvitra.ini)" = "640 root kvitra"
check "/var/lib/kvitra: 750 kvitra kvitra" test "$(owner_mode /var/lib/kvitra)" = "750 kvitra kvitra"
check "workDir is the state folder" grep -qx 'workDir = /var/lib/kvitra' "$target/etc/kvitra/kvitra.ini"
check "transport key under /etc/kvitra" \
  grep -qx 'transportKeyFile = /etc/kvitra/transport.der' "$target/etc/kvitra/kvitra.ini"
verify=$(in_root systemd-analyze verify /lib/systemd/system/kvitra.service 2>&1) ||
  { echo "$verify"; fail "systemd-analyze verify"; }
check "systemd-analyze verify accepts the unit${verify:+ ($verify)}" test -z "$verify"
in_root systemd-analyze security --offline=true /lib/systemd/system/kvitra.service 2>/dev/null |
  tail -n 1 || true

# The operator's edit: another port, and a line of their own.
port=
for candidate in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no free port"
sed -i "s/^port = 8080$/port = $port/" "$target/etc/kvitra/kvitra.ini"
echo "; edited by the operator" >>"$target/etc/kvitra/kvitra.ini"
check "the edit took" grep -qx "port = $port" "$target/etc/kvitra/kvitra.ini"

# Started as the unit starts it: the service user, the state folder as working directory.
start_service() {
  chroot "$target" setpriv --reuid=kvitra --regid=kvitra --init-groups --no-new-privs \
    sh -c 'cd /var/lib/kvitra && exec /usr/lib/kvitra/kvitra' >"$work/service.log" 2>&1 &
  service_pid=$!
  local status=
  for _ in $(seq 1 300); do
    status=$(curl -s -o "$work/info.json" -w '%{http_code}' "http://127.0.0.1:$port/rest/info") &&
      break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  # Not registered yet: the service answers that in its error body.
  check "/rest/info answered ($status $(cat "$work/info.json" 2>/dev/null))" \
    grep -q '"message":"Kvitra is not configured."' "$work/info.json"
}
stop_service() {
  kill -TERM "$service_pid"
  local code=0
  wait "$service_pid" || code=$?
  service_pid=
  check "SIGTERM: exit status 0" test "$code" -eq 0
  check "SIGTERM: stopped in order" grep -q 'Kvitra stopped' "$work/service.log"
  check "database closed (no write-ahead log left)" test ! -e "$target/var/lib/kvitra/kvitra.db-wal"
}

step "run as the service user"
start_service
check "database owned by kvitra" \
  test "$(in_root stat -c %U /var/lib/kvitra/kvitra.db)" = kvitra
check "daily log in /var/lib/kvitra/logs" \
  bash -c "ls '$target/var/lib/kvitra/logs/'*.log >/dev/null"
stop_service
# A receipt that was not sent yet.
sqlite3 "$target/var/lib/kvitra/kvitra.db" \
  "INSERT INTO receipt (id, merchanttin, data, checksum, sent, flag)
   VALUES ('000000000000000000000000000000001', '1234567', 'ZGF0YQ==', 'c', 0, 1)"
database_sum=$(sha256sum <"$target/var/lib/kvitra/kvitra.db")
settings_sum=$(sha256sum <"$target/etc/kvitra/kvitra.ini")

step "package, revision 2"
deb=$("$root/scripts/package.sh" --build-dir "$build" --revision 2 | tail -n 1)
cp "$deb" "$target/tmp/"
step "upgrade"
in_root dpkg -i "/tmp/$(basename "$deb")" </dev/null >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i (upgrade)"; }
check "upgraded to 3.2.50-2" \
  test "$(in_root dpkg-query -W -f='${Version}' kvitra)" = 3.2.50-2
check "edited kvitra.ini kept" test "$(sha256sum <"$target/etc/kvitra/kvitra.ini")" = "$settings_sum"
check "kvitra.ini still 640 root kvitra" \
  test "$(owner_mode /etc/kvitra/kvitra.ini)" = "640 root kvitra"
check "database untouched" test "$(sha256sum <"$target/var/lib/kvitra/kvitra.db")" = "$database_sum"
start_service
stop_service
check "the unsent receipt is still stored" test "$(sqlite3 "$target/var/lib/kvitra/kvitra.db" \
  "SELECT count(*) FROM receipt WHERE sent = 0")" = 1

step "remove, then purge"
in_root dpkg -r kvitra </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
check "remove: program gone" test ! -e "$target/usr/lib/kvitra/kvitra"
check "remove: database kept" test -e "$target/var/lib/kvitra/kvitra.db"
check "remove: settings kept" test -e "$target/etc/kvitra/kvitra.ini"
in_root dpkg -P kvitra </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
check "purge: /var/lib/kvitra gone" test ! -e "$target/var/lib/kvitra"
check "purge: /etc/kvitra gone" test ! -e "$target/etc/kvitra"

step "done"
echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Builds the Debian package kvitra_<version>-<revision>_<arch>.deb from this checkout: the
# programs (RelWithDebInfo, stripped in the package), the web folder, the settings, the systemd
# unit and the operators' README. Its dependencies are computed from the shared libraries the
# programs link (dpkg-shlibdeps).
#
#   scripts/package.sh [--build-dir DIR] [--revision N]
#
# DIR defaults to build/ (the test build, so a built tree is reused); the package lands in
# DIR/package/ and its path is printed last. N (default 1) is the Debian revision; raise it to
# make an upgrade of the same program version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
revision=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --revision) revision=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--build-dir DIR] [--revision N]" >&2; exit 2 ;;
  esac
done
[[ $revision =~ ^[0-9]+$ ]] || { echo "revision must be a number: $revision" >&2; exit 2; }

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVITRA_PACKAGE_REVISION="$revision" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kvitra_programs
rm -rf "$build/package"
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  exit 1
fi
shopt -s nullglob
debs=("$build"/package/kvitra_*-"$revision"_*.deb)
[[ ${#debs[@]} -eq 1 ]] || { echo "package.sh: no package made in $build/package" >&2; exit 1; }
echo "${debs[0]}"

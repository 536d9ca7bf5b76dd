#!/usr/bin/env bash
# Installs what is missing, builds Kvitra and runs it on SQLite from the working folder
# work-run/ with the sample settings (config/kvitra.ini). Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target kvitra -j"$(nproc)"

work="$root/work-run"
mkdir -p "$work"
[[ -f "$work/kvitra.ini" ]] || cp "$root/config/kvitra.ini" "$work/kvitra.ini"
cd "$work"
exec "$root/build/kvitra"

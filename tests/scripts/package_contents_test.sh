#!/usr/bin/env bash
# The shop's package holds the service and nothing else of the project: no sandbox, no test or
# benchmark program. Builds the package from the normal build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=$("$root/scripts/package.sh" | tail -n 1)
programs=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep '^\./usr/lib/kvitra/' | sort)
expected=$'./usr/lib/kvitra/\n./usr/lib/kvitra/kvitra\n./usr/lib/kvitra/static'
if [[ "$programs" != "$expected" ]]; then
  echo "the package's /usr/lib/kvitra holds:"
  echo "$programs"
  echo "expected only the program and the link to its web folder"
  exit 1
fi
if dpkg-deb -c "$deb" | grep -qi sandbox; then
  dpkg-deb -c "$deb" | grep -i sandbox
  echo "the package carries sandbox files"
  exit 1
fi
echo "package $(basename "$deb"): the service only"

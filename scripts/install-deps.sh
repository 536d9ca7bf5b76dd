#!/usr/bin/env bash
# Installs every Debian package that building and testing Kvitra needs. Idempotent: installs
# only what is missing, and refreshes the package lists only when something is.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates ccache
  libboost1.81-dev libboost-url1.81-dev
  libsimdjson-dev libspdlog-dev libfmt-dev
  libssl-dev libre2-dev libcurl4-openssl-dev prometheus-cpp-dev libqrencode-dev
  libsoci-dev libsqlite3-dev sqlite3 postgresql mariadb-server unixodbc-dev tdsodbc odbcinst
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19 nlohmann-json3-dev
  debootstrap curl python3-jsonschema
  chromium chromium-driver python3-selenium zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

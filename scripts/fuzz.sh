#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang-19, address and undefined-behaviour
# sanitizers) and runs each for a fixed time over its seeds in fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     e.g. scripts/fuzz.sh 600 json_reader binding
#
# Without targets every fuzz/<name>_fuzz.cpp runs, one after the other. New inputs go to
# $KVITRA_FUZZ_CORPUS/<name> (default build-fuzz/corpus/<name>), never into the repository;
# copy one into fuzz/corpus/<name>/ when it is worth keeping. A crash, leak, undefined
# behaviour, failed check or input slower than 30 s (wall time, generous for a shared machine)
# is written to build-fuzz/crashes/ and makes the script fail. KVITRA_FUZZ_FLAGS adds libFuzzer
# flags (e.g. "-max_len=65536").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
"$root/scripts/install-deps.sh"

build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DKVITRA_FUZZ=ON -DKVITRA_TESTS=OFF -DKVITRA_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" _fuzz.cpp)"); done
fi
corpus=${KVITRA_FUZZ_CORPUS:-$build/corpus}
# Crash reports name functions and lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
read -ra extra <<<"${KVITRA_FUZZ_FLAGS:-}"
mkdir -p "$build/crashes"
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$corpus/$name"
  flags=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1
    -artifact_prefix="$build/crashes/$name-")
  [[ -f "$root/fuzz/$name.dict" ]] && flags+=(-dict="$root/fuzz/$name.dict")
  log=$build/fuzz-$name.log
  if "$build/fuzz/${name}_fuzz" "${flags[@]}" "${extra[@]}" "$corpus/$name" \
    "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: $runs runs in ${seconds} s, nothing found"
  else
    tail -n 40 "$log"
    echo "fuzz $name: FAILED (log: $log)"
    failed+=("$name")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi

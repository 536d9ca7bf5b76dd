#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the normal build
# (build/), then the same tests under the address and undefined-behaviour sanitizers, then the
# threaded test programs under the thread sanitizer (build-tsan/), then the lock check
# (build-threads/), then each fuzz target for a short time over its seeds (build-fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

run_suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKVITRA_SANITIZE=ON -DKVITRA_BENCH=OFF

# Races: the test programs whose code starts threads, under the thread sanitizer (build-tsan/).
# The database tests are among them for the shared flush of SQLite's log (their servers' start-up
# costs about half a minute).
tsan_programs=(core_tests db_tests config_tests receipt_tests transmit_tests exchange_tests web_tests)
# Light optimisation and line tables only: this build exists for its reports.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVITRA_TSAN=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DKVITRA_BENCH=OFF
cmake --build "$root/build-tsan" -j"$jobs" --target "${tsan_programs[@]}"
for program in "${tsan_programs[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/$program" \
    --gtest_brief=1
done

# Lock annotations: clang-19 only analyses each library source (-Wthread-safety), builds nothing.
cmake -S "$root" -B "$root/build-threads" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKVITRA_THREAD_CHECK=ON
cmake --build "$root/build-threads" -j"$jobs" --target thread_check

# New inputs go to a scratch folder, so every run starts from the committed seeds alone.
fuzz_corpus=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus"' EXIT
KVITRA_FUZZ_CORPUS=$fuzz_corpus "$root/scripts/fuzz.sh" 20

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the normal build
# (build/), then the same tests under the address and undefined-behaviour sanitizers, then the
# threaded test programs under the thread sanitizer (build-tsan/), then the lock check
# (build-threads/), then each fuzz target for a short time over its seeds (build-fuzz/).
# Each step's time is printed at the end, also when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

# Every build compiles its sources in batches of 16 (CMake's unity build): the heavy headers
# (Boost, fmt, SOCI, GoogleTest) are parsed once per batch instead of once per file, which cuts
# a cold build several times over. ccache (installed by install-deps.sh) keeps what was compiled
# for the next run on the same machine.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

steps=()
# timed NAME COMMAND...: runs the command and records how long it took.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  steps+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
}
fuzz_corpus=$(mktemp -d)
finish() {
  local status=$?
  rm -rf "$fuzz_corpus"
  echo "== time per step (total $SECONDS s)"
  printf '  %s\n' "${steps[@]}"
  [[ $status -eq 0 ]] || echo "== FAILED (status $status) after the last step above"
}
trap finish EXIT

run_suite() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja "${unity[@]}" "$@" >/dev/null
  timed "$name: build" cmake --build "$dir" -j"$jobs"
  timed "$name: tests" bash -c "cd '$dir' && ctest --output-on-failure -j'$jobs' --timeout 600"
}

run_suite normal "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The operator console in headless Chromium against the service and the sandbox just built.
timed "console in a browser" python3 "$root/tests/console/console_test.py" --build "$root/build"
# The API reference against the OpenAPI 3.1 structure, and every answer those tests recorded
# against the reference.
timed "API answers against the reference" /usr/bin/python3 "$root/scripts/check-api-answers.py" \
  --answers "$root/build/api-answers.jsonl"
# The first README command, started twice in a row as a newcomer does after Ctrl-C.
timed "scripts/run.sh twice" "$root/tests/scripts/run_twice_test.sh"
timed "package contents" "$root/tests/scripts/package_contents_test.sh"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite "address sanitizer" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKVITRA_SANITIZE=ON \
  -DKVITRA_BENCH=OFF

# Races: the test programs whose code starts threads, under the thread sanitizer (build-tsan/).
# The database tests are among them for the shared flush of SQLite's log (their servers' start-up
# costs about half a minute).
tsan_programs=(core_tests db_tests config_tests receipt_tests transmit_tests exchange_tests web_tests)
# Light optimisation and line tables only: this build exists for its reports.
cmake -S "$root" -B "$root/build-tsan" -G Ninja "${unity[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVITRA_TSAN=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DKVITRA_BENCH=OFF >/dev/null
timed "thread sanitizer: build" cmake --build "$root/build-tsan" -j"$jobs" --target "${tsan_programs[@]}"
tsan_tests() {
  for program in "${tsan_programs[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/$program" \
      --gtest_brief=1
  done
}
timed "thread sanitizer: tests" tsan_tests

# Lock annotations: clang-19 only analyses each library source (-Wthread-safety), builds nothing.
cmake -S "$root" -B "$root/build-threads" -G Ninja "${unity[@]}" -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKVITRA_THREAD_CHECK=ON >/dev/null
timed "lock check" cmake --build "$root/build-threads" -j"$jobs" --target thread_check

# New inputs go to a scratch folder, so every run starts from the committed seeds alone.
timed "fuzz: build and 20 s a target" env KVITRA_FUZZ_CORPUS="$fuzz_corpus" \
  "$root/scripts/fuzz.sh" 20

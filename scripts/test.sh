#!/usr/bin/env bash
# Runs every test: first all tests of the build in the given directory (default: build), then
# the unit tests and the network end-to-end tests built with AddressSanitizer +
# UndefinedBehaviorSanitizer, the test programs of the threaded modules built with
# ThreadSanitizer, and the fuzz targets for a bounded time.
# The sanitizer builds live beside the main one (BUILD_DIR-asan, BUILD_DIR-tsan), are
# configured once and then only rebuilt. Each step prints one summary line at the end; any
# failed step fails the run.
#
# TAVO_TEST_STEPS picks steps (default "ctest asan tsan fuzz"); TAVO_FUZZ_SECONDS is the time
# per fuzz target (default 20).
set -uo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
asan_dir="$build_dir-asan"
tsan_dir="$build_dir-tsan"
steps=${TAVO_TEST_STEPS:-ctest asan tsan fuzz}
fuzz_seconds=${TAVO_FUZZ_SECONDS:-20}

# Sanitizer builds: clang (libFuzzer comes with it), -O1 with line tables only, which keeps
# compile time down and stack traces readable.
sanitizer_flags=(
  -G Ninja
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all"
  # The test programs are run directly, so nothing needs to list their tests at build time.
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
)
unit_programs=(base/base_tests codec/codec_tests protocol/protocol_tests app/app_tests
               update/update_tests gtkui/gtkui_tests rooms/rooms_tests server/server_tests
               server/web/server_web_tests server/rooms/server_rooms_tests
               controller/controller_tests)
# The modules with threads of their own: the update check (update), the preview worker
# (server), the default-file writer and the tests' stand-in servers (controller). Their
# whole test programs run.
thread_programs=(update/update_tests server/server_tests controller/controller_tests)

export LSAN_OPTIONS="suppressions=$root/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="suppressions=$root/tsan.supp:second_deadlock_stack=1"

configure() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  # Always given: a build folder configured earlier gets today's options (a re-run of an
  # unchanged configuration generates nothing new).
  cmake -S "$root" -B "$dir" "${sanitizer_flags[@]}" "$@" >/dev/null || return 1
}

run_programs() {  # dir, server program for the tests that start one, test programs...
  local dir=$1 server
  server=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  shift 2
  local program status=0
  for program in "$@"; do
    echo "--- $dir/$program"
    # Window tests need a screen; they run in the plain build. Without one they skip.
    (cd "$dir/$(dirname "$program")" &&
      env -u DISPLAY GTEST_BRIEF=1 TAVO_SERVER_BINARY="$server" "./$(basename "$program")") ||
      { echo "FAILED: $dir/$program" >&2; status=1; }
  done
  return $status
}

step_ctest() {
  ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 600 |
    tee "$build_dir/ctest-output.txt"
}

step_asan() {
  configure "$asan_dir" -DTAVO_SANITIZE=address,undefined -DTAVO_FUZZ=ON || return 1
  cmake --build "$asan_dir" -j2 --target "${unit_programs[@]##*/}" server fuzz_targets || return 1
  local status=0
  # The controller's link tests start a server with an environment of their own, without
  # the suppressions; they get the plain build's server. The sanitized server runs below.
  ASAN_OPTIONS=detect_leaks=1 run_programs "$asan_dir" "$build_dir/server/server" \
    "${unit_programs[@]}" || status=1
  # The sanitized server against the network tests: a memory error or a leak ends it with
  # another exit code than the tests expect. They run on the system's Python, as in the
  # plain run: it has the browser driver that the rooms view's test needs.
  local test
  for test in server_network_test.py adversarial_test.py rooms_broker_test.py \
      rooms_web_test.py; do
    echo "--- $test against $asan_dir/server/server"
    ASAN_OPTIONS=detect_leaks=1 /usr/bin/python3 "$root/tests/e2e/$test" \
      "$asan_dir/server/server" ||
      { echo "FAILED: $test against $asan_dir/server/server" >&2; status=1; }
  done
  return $status
}

step_tsan() {
  configure "$tsan_dir" -DTAVO_SANITIZE=thread || return 1
  cmake --build "$tsan_dir" -j2 --target "${thread_programs[@]##*/}" || return 1
  # The controller's link tests talk to a real server; the plain build's is enough there.
  run_programs "$tsan_dir" "$build_dir/server/server" "${thread_programs[@]}"
}

step_fuzz() {
  configure "$asan_dir" -DTAVO_SANITIZE=address,undefined -DTAVO_FUZZ=ON || return 1
  cmake --build "$asan_dir" -j2 --target fuzz_targets || return 1
  bash "$root/scripts/fuzz.sh" "$asan_dir" "$fuzz_seconds"
}

summary=()
failed=0
total_start=$(date +%s)
for step in $steps; do
  echo "=== $step"
  start=$(date +%s)
  if "step_$step"; then result=ok; else result=FAILED; failed=1; fi
  summary+=("$(printf '%-6s %-7s %4d s' "$step" "$result" $(($(date +%s) - start)))")
done

echo
echo "=== summary"
for line in "${summary[@]}"; do echo "$line"; done
echo "total          $(($(date +%s) - total_start)) s"
# One closing line with the counts of the plain test run, in ctest entries: a skipped test
# is neither passed nor failed, and each window test program (run whole on its virtual
# screen) is one entry.
ctest_output="$build_dir/ctest-output.txt"
if read -r bad total < <(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' \
    "$ctest_output" 2>/dev/null | tail -n 1); then
  skipped=$(grep -c '(Skipped)$' "$ctest_output")
  echo "tests: $((total - bad - skipped)) passed, $bad failed, $skipped skipped"
fi
exit $failed

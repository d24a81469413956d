#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each, starting from the seed
# inputs in fuzz/corpus/<target>/. New inputs the fuzzer finds go to a scratch directory, so
# the checked-in seeds stay as they are. A crash, a leak, a sanitizer report or a broken
# property fails the run; the input that caused it is kept in the scratch directory and its
# path printed.
# The targets are the ones fuzz/CMakeLists.txt defines, listed in BUILD_DIR/fuzz/targets.txt.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
set -uo pipefail
build_dir=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qortavo-fuzz.XXXXXX")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="suppressions=$root/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

targets_file="$build_dir/fuzz/targets.txt"
if [ ! -s "$targets_file" ]; then
  echo "$targets_file missing: configure the build with -DTAVO_FUZZ=ON" >&2
  exit 1
fi

failed=()
while read -r name; do
  [ -n "$name" ] || continue
  target=${name#fuzz_}
  binary="$build_dir/fuzz/fuzz_$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz_$target: not built" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$scratch/$target/new" "$scratch/$target/found"
  # The data directory of the dispatcher's media store lives under TMPDIR.
  if TMPDIR="$scratch/$target" "$binary" "$scratch/$target/new" "$root/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$scratch/$target/found/" </dev/null >"$scratch/$target/log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target/log" | grep -o '[0-9]*$')
    echo "fuzz_$target: ok, ${runs:-?} inputs in ${seconds} s"
  else
    echo "fuzz_$target: FAILED" >&2
    grep -E 'ERROR|property broken|runtime error|SUMMARY|Test unit written' "$scratch/$target/log" | head -20 >&2
    failed+=("$target")
  fi
done <"$targets_file"

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (logs and inputs in $scratch)" >&2
  exit 1
fi
rm -rf "$scratch"

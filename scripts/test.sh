#!/usr/bin/env bash
# Runs every test of the build in the given directory (default: build).
set -euo pipefail
build_dir=${1:-build}
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 600

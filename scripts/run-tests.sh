#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test, the long
# and reliability ones included. Extra arguments go to ctest, e.g. -R Archive.
# QBX_BUILD_DIR picks another build folder, QBX_JOBS the parallel jobs (default: nproc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QBX_BUILD_DIR:-$root/build}

say() { printf 'run-tests: %s\n' "$*"; }

say "installing missing packages"
"$root/scripts/install-deps.sh"

say "building $build_dir"
"$root/scripts/build.sh" "$build_dir"

# The label summary would push ctest's pass/fail line away from the end of
# the output, where CI looks for it.
say "running every test in $build_dir"
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "${QBX_JOBS:-$(nproc)}" \
    --no-tests=error --no-label-summary "$@"

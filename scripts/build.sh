#!/usr/bin/env bash
# Configures (Ninja, RelWithDebInfo) and builds QBX Share.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
# The build folder defaults to build/ in the source tree; arguments after it
# go to the configure step, e.g. scripts/build.sh build-asan -DQBX_SANITIZE=ON.
# QBX_JOBS overrides the number of parallel compile jobs (default: nproc);
# QBX_TARGETS builds only the targets it names ("qbxshare QBXShareClient"),
# not every one.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_dir=$root/build
if (($# > 0)) && [[ $1 != -* ]]; then
    build_dir=$1
    shift
fi
jobs=${QBX_JOBS:-$(nproc)}

say() { printf 'build: %s\n' "$*"; }

if [[ -f $build_dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build_dir/CMakeCache.txt"; then
    say "$build_dir was configured with another generator; remove it or pick another folder" >&2
    exit 1
fi

say "configuring $build_dir (Ninja, RelWithDebInfo${*:+, $*})"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"

read -r -a targets <<<"${QBX_TARGETS:-}"
say "building ${targets[*]:-everything} in $build_dir with $jobs jobs"
start=$SECONDS
cmake --build "$build_dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
say "built $build_dir in $((SECONDS - start)) s"

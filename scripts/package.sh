#!/usr/bin/env bash
# Builds a release build and the Debian package qbxshare_<version>_<arch>.deb.
#   scripts/package.sh [build-dir]
# The build folder defaults to build-package/ in the source tree; the package
# is written into it and its path printed last. Tests and benchmarks are not
# built. QBX_JOBS overrides the number of parallel compile jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build-package}
jobs=${QBX_JOBS:-$(nproc)}

say() { printf 'package: %s\n' "$*"; }

for tool in cmake ninja dpkg-shlibdeps file gzip python3; do
    if ! command -v "$tool" >/dev/null; then
        say "$tool is missing; run scripts/install-deps.sh" >&2
        exit 1
    fi
done

say "configuring $build_dir (Ninja, Release, prefix /usr)"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DQBX_BUILD_TESTS=OFF -DQBX_BUILD_BENCH=OFF -DQBX_BUILD_FUZZ=OFF \
    -DQBX_SANITIZE=OFF >/dev/null

say "building $build_dir with $jobs jobs"
cmake --build "$build_dir" -j "$jobs"

say "packing"
rm -f "$build_dir"/qbxshare_*.deb
(cd "$build_dir" && cpack -G DEB -B "$build_dir" >/dev/null)
rm -rf "$build_dir/_CPack_Packages"

debs=("$build_dir"/qbxshare_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    say "cpack wrote no qbxshare_*.deb into $build_dir" >&2
    exit 1
fi
say "wrote ${debs[0]}"
echo "${debs[0]}"

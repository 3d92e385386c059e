#!/usr/bin/env bash
# Builds a hardened release build and the Debian package
# qbxshare_<version>_<arch>.deb.
#   scripts/package.sh [build-dir]
# The build folder defaults to build-package/ in the source tree; the package
# is written into it and its path printed last. Tests and benchmarks are not
# built. QBX_JOBS overrides the number of parallel compile jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build-package}
jobs=${QBX_JOBS:-$(nproc)}

say() { printf 'package: %s\n' "$*"; }

for tool in cmake ninja dpkg-shlibdeps dpkg-buildflags dpkg-architecture file gzip objcopy python3; do
    if ! command -v "$tool" >/dev/null; then
        say "$tool is missing; run scripts/install-deps.sh" >&2
        exit 1
    fi
done

# The flags Debian builds its packages with: dpkg-buildflags with every
# hardening feature (PIE, full RELRO and BIND_NOW, _FORTIFY_SOURCE,
# -fstack-protector-strong), and what dpkg 1.22 adds to them on x86 that
# Debian 12's dpkg does not yet: -fstack-clash-protection, -fcf-protection,
# and _FORTIFY_SOURCE=3 where the compiler and the C library have it. The
# file prefix map that dpkg-buildflags adds is taken from the top folder.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
add_flag() { [[ " $cxxflags " == *" $1 "* ]] || cxxflags+=" $1"; }
add_flag -fstack-clash-protection
case $(dpkg-architecture -qDEB_HOST_ARCH_CPU) in
amd64 | i386) add_flag -fcf-protection ;;
esac
level=$(printf '#include <cstdio>\nint level = __USE_FORTIFY_LEVEL;\n' |
    c++ -x c++ -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -E -P - 2>/dev/null | sed -n 's/^int level = \([0-9]\);$/\1/p')
if [[ $level == 3 ]]; then
    cxxflags=${cxxflags//-D_FORTIFY_SOURCE=2/-D_FORTIFY_SOURCE=3}
fi

say "configuring $build_dir (Ninja, Release, prefix /usr, hardened)"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_INSTALL_PREFIX=/usr -DQBX_BUILD_TESTS=OFF -DQBX_BUILD_BENCH=OFF -DQBX_BUILD_FUZZ=OFF \
    -DQBX_SANITIZE=OFF -DQBX_ASSERTIONS=OFF >/dev/null
say "compiler flags: $cxxflags"
say "linker flags: $ldflags"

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

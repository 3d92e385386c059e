#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running QBX Share
# need. Only missing packages are installed, so a second run changes nothing.
#   scripts/install-deps.sh [PACKAGE...]
# Packages given as arguments are installed instead of the project's list
# (bench/install-peers.sh uses that for the benchmarks' peer programs).
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build
    clang libclang-rt-14-dev llvm-14
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    valgrind strace xvfb xauth openbox imagemagick fonts-dejavu-core fontconfig xdotool x11-utils
    python3 curl time procps iproute2
    dpkg-dev file desktop-file-utils appstream groff-base man-db lintian
    libavahi-client-dev pkgconf avahi-daemon dbus
    libssl-dev libsodium-dev
    libmicrohttpd-dev libqrencode-dev zlib1g-dev
    zbar-tools python3-selenium chromium chromium-driver
    vde2 nftables
)
if (($# > 0)); then
    packages=("$@")
fi

say() { printf 'install-deps: %s\n' "$*"; }

is_installed() {
    # Status-Abbrev is "ii " for an installed package; a multi-arch package
    # may list one entry per architecture.
    local status
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
    [[ $status == ii* ]]
}

find_missing() {
    missing=()
    local p
    for p in "${packages[@]}"; do
        is_installed "$p" || missing+=("$p")
    done
}

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    say "this script needs a Debian system with dpkg and apt-get" >&2
    exit 1
fi
if [[ -r /etc/os-release ]]; then
    # shellcheck disable=SC1091
    . /etc/os-release
    if [[ ${ID:-} != debian || ${VERSION_ID:-} != 12 ]]; then
        say "warning: made for Debian 12, this is ${PRETTY_NAME:-unknown}; carrying on"
    fi
fi

find_missing
if ((${#missing[@]} == 0)); then
    say "all ${#packages[@]} packages are installed; nothing to do"
    exit 0
fi
say "missing ${#missing[@]} of ${#packages[@]} packages: ${missing[*]}"

as_root=()
if ((EUID != 0)); then
    if command -v sudo >/dev/null; then
        as_root=(sudo)
    else
        say "not root and sudo is not available; install as root: apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)

say "running apt-get update"
"${apt[@]}" update

unknown=()
for p in "${missing[@]}"; do
    candidate=$(apt-cache policy "$p" | awk '/Candidate:/ { print $2 }')
    if [[ -z $candidate || $candidate == "(none)" ]]; then
        unknown+=("$p")
    fi
done
if ((${#unknown[@]} > 0)); then
    say "not available from the configured apt sources: ${unknown[*]}" >&2
    exit 1
fi

say "running apt-get install ${missing[*]}"
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"

find_missing
if ((${#missing[@]} > 0)); then
    say "still missing after apt-get install: ${missing[*]}" >&2
    exit 1
fi
say "all ${#packages[@]} packages are installed"

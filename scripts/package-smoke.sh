#!/usr/bin/env bash
# Installs the Debian package with apt-get as a user would, uses the installed
# programs (a real download over loopback with qbxshare serve and get, both
# windows on a virtual display), then removes and purges the package and
# checks that none of its files is left.
#   scripts/package-smoke.sh [package.deb]
# Without a package it builds one with scripts/package.sh. Needs root (or
# sudo): it changes the system's installed packages. A qbxshare package
# installed before is purged first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf 'package-smoke: %s\n' "$*"; }
die() { say "FAILED: $*" >&2; exit 1; }

as_root=()
if ((EUID != 0)); then
    command -v sudo >/dev/null || die "needs root or sudo"
    as_root=(sudo)
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q)

if (($# > 0)); then
    deb=$(realpath "$1")
else
    deb=$("$root/scripts/package.sh" | tail -n1)
fi
[[ -f $deb ]] || die "no package at $deb"

installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' qbxshare 2>/dev/null) == ii* ]]; }
known() { dpkg-query -W qbxshare >/dev/null 2>&1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qbx-package-smoke.XXXXXX")
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    # Leave the machine as it was when a check failed half-way.
    if known; then
        "${apt[@]}" purge qbxshare >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

if known; then
    say "purging the qbxshare package installed before"
    "${apt[@]}" purge qbxshare >/dev/null
fi

say "apt-get install $deb"
if ! "${apt[@]}" install "$deb"; then
    say "install failed; updating the package lists and trying again"
    "${apt[@]}" update
    "${apt[@]}" install "$deb"
fi
installed || die "qbxshare is not installed after apt-get install"

# What the package put on the system, files and folders apart.
dpkg-query -L qbxshare >"$work/listed"
files=() dirs=()
while IFS= read -r path; do
    if [[ -d $path && ! -L $path ]]; then dirs+=("$path"); else files+=("$path"); fi
done <"$work/listed"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' qbxshare | awk 'NF { print $1 }')
say "installed ${#files[@]} files: ${files[*]}"

for program in qbxshare QBXShareServer QBXShareClient; do
    [[ $(command -v "$program") == /usr/bin/$program ]] || die "$program is not /usr/bin/$program"
done
/usr/bin/qbxshare --help >/dev/null || die "qbxshare --help failed"
say "$(/usr/bin/qbxshare --version)"
if command -v man >/dev/null; then
    [[ $(man -w qbxshare) == /usr/share/man/man1/qbxshare.1.gz ]] || die "man does not find qbxshare(1)"
    MANWIDTH=80 man qbxshare 2>&1 | grep -q 'qbxshare serve' || die "man qbxshare shows no serve command"
    for page in QBXShareServer QBXShareClient; do
        [[ $(man -w "$page") == /usr/share/man/man1/$page.1.gz ]] || die "man does not find $page(1)"
    done
fi

say "download over 127.0.0.1 with the installed qbxshare"
mkdir -p "$work/shared" "$work/downloads"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$work/shared/smoke file.bin"
/usr/bin/qbxshare serve --port 0 "$work/shared/smoke file.bin" >"$work/serve.log" 2>&1 &
server_pid=$!
port=
# Up to a minute for the start line: CI machines may be busy.
for _ in $(seq 600); do
    port=$(sed -n 's/^The server is started at port \([0-9]*\)\.$/\1/p' "$work/serve.log")
    [[ -n $port ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n $port ]] || die "qbxshare serve printed no start line: $(cat "$work/serve.log")"
/usr/bin/qbxshare get --port "$port" --to "$work/downloads" --timeout 30 127.0.0.1 "smoke file.bin" ||
    die "qbxshare get failed"
sent=$(sha256sum <"$work/shared/smoke file.bin" | cut -d' ' -f1)
got=$(sha256sum <"$work/downloads/smoke file.bin" | cut -d' ' -f1)
[[ $sent == "$got" ]] || die "SHA-256 differ: sent $sent, received $got"
say "received the 3 MiB file, SHA-256 $got"
kill "$server_pid"
wait "$server_pid" || true
server_pid=

# A window that is still up after a few seconds has started; one that cannot
# reach its platform plugin or a library ends at once. The server takes a
# file and a folder, as a file manager's "Open With" hands them over.
mkdir -p "$work/folder/sub"
echo "in a folder" >"$work/folder/sub/note.txt"
for name in QBXShareServer QBXShareClient; do
    args=()
    [[ $name == QBXShareServer ]] && args=("$work/shared/smoke file.bin" "$work/folder")
    rc=0
    env -u QT_QPA_PLATFORM xvfb-run -a timeout 4 "/usr/bin/$name" "${args[@]}" >"$work/$name.log" 2>&1 ||
        rc=$?
    ((rc == 124)) || die "$name ended with status $rc within 4 s: $(cat "$work/$name.log")"
    ! grep -q 'neither a regular file nor a folder' "$work/$name.log" ||
        die "$name refused what it was given: $(cat "$work/$name.log")"
    say "$name ran on xvfb until stopped"
done

left_over() { # paths that still exist
    local path
    for path in "$@"; do
        [[ -e $path || -L $path ]] && echo "$path"
    done
    return 0
}

say "apt-get remove qbxshare"
"${apt[@]}" remove qbxshare >/dev/null
! installed || die "qbxshare is still installed after apt-get remove"
left=$(left_over "${files[@]}")
if [[ $left != "$conffiles" ]]; then
    die "apt-get remove left files that are not the conffiles ($conffiles): $left"
fi
say "remove left only the conffiles: ${left:-none}"

say "apt-get purge qbxshare"
"${apt[@]}" purge qbxshare >/dev/null
! known || die "dpkg still knows qbxshare after apt-get purge"
left=$(left_over "${files[@]}")
[[ -z $left ]] || die "apt-get purge left files: $left"
# A folder only the package needed must go with it.
for dir in "${dirs[@]}"; do
    if [[ -d $dir ]] && [[ -z $(ls -A "$dir") ]] && ! dpkg-query -S "$dir" >/dev/null 2>&1; then
        die "apt-get purge left the empty folder $dir"
    fi
done
say "passed: nothing of the package is left"

#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks what it holds:
# the files, the control fields, the conffiles, and that the desktop entries,
# the metainfo, the man page and the firewall definitions are valid.
#   package_test.sh SOURCE-DIR BUILD-DIR VERSION
# Every check runs; the exit status is non-zero when any failed.
set -uo pipefail

src=$1
build_dir=$2
version=$3

failures=0
fail() { printf 'FAILED: %s\n' "$*"; failures=$((failures + 1)); }
pass() { printf 'ok: %s\n' "$*"; }

start=$SECONDS
out=$("$src/scripts/package.sh" "$build_dir" 2>&1)
rc=$?
deb=$(tail -n1 <<<"$out")
if ((rc != 0)) || [[ ! -f $deb ]]; then
    printf '%s\n' "$out"
    echo "FAILED: scripts/package.sh (status $rc)"
    exit 1
fi
echo "scripts/package.sh took $((SECONDS - start)) s"

arch=$(dpkg --print-architecture)
if [[ $(basename "$deb") == "qbxshare_${version}_${arch}.deb" ]]; then
    pass "file name $(basename "$deb")"
else
    fail "file name $(basename "$deb"), expected qbxshare_${version}_${arch}.deb"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qbx-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The files, exactly: a test program or a stray header in the package is as
# wrong as a missing page.
expected_files=(
    ./etc/ufw/applications.d/qbxshare
    ./usr/bin/QBXShareClient
    ./usr/bin/QBXShareServer
    ./usr/bin/qbxshare
    ./usr/lib/firewalld/services/qbxshare.xml
    ./usr/share/applications/QBXShareClient.desktop
    ./usr/share/applications/QBXShareServer.desktop
    ./usr/share/icons/hicolor/scalable/apps/QBXShareClient.svg
    ./usr/share/icons/hicolor/scalable/apps/QBXShareServer.svg
    ./usr/share/man/man1/qbxshare.1.gz
    ./usr/share/metainfo/io.github.qbxshare.QBXShareClient.metainfo.xml
    ./usr/share/metainfo/io.github.qbxshare.QBXShareServer.metainfo.xml
)
echo "--- dpkg-deb -c"
dpkg-deb -c "$deb"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
wanted=$(printf '%s\n' "${expected_files[@]}" | sort)
if [[ $actual == "$wanted" ]]; then
    pass "the package holds exactly the ${#expected_files[@]} expected files"
else
    fail "files differ from the expected ones:"
    diff <(echo "$wanted") <(echo "$actual")
fi
bad_modes=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x")')
[[ -z $bad_modes ]] && pass "owners and modes" || fail "owners or modes: $bad_modes"

echo "--- control"
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == qbxshare ]] && pass "Package" || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] && pass "Version" || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] && pass "Architecture" || fail "Architecture is '$(field Architecture)'"
for name in Maintainer Section Description; do
    [[ -n $(field "$name") ]] && pass "$name is set" || fail "$name is empty"
done
depends=$(field Depends)
# Each library the programs link, as dpkg-shlibdeps names it, and the Qt
# platform plugins without which no window shows.
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins; do
    if tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$package"; then
        pass "Depends names $package"
    else
        fail "Depends does not name $package: $depends"
    fi
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null)
if [[ $conffiles == /etc/ufw/applications.d/qbxshare ]]; then
    pass "conffiles: the ufw profile"
else
    fail "conffiles: '$conffiles'"
fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"

echo "--- validators"
for entry in "$root"/usr/share/applications/*.desktop; do
    if report=$(desktop-file-validate "$entry" 2>&1) && [[ -z $report ]]; then
        pass "desktop-file-validate $(basename "$entry"): no output"
    else
        fail "desktop-file-validate $(basename "$entry"): $report"
    fi
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] && pass "icon $icon is packaged" ||
        fail "icon $icon of $(basename "$entry") is not in the package"
done
# Open With hands the files to the server only when its entry takes them.
grep -qx 'Exec=QBXShareServer %F' "$root/usr/share/applications/QBXShareServer.desktop" &&
    pass "QBXShareServer.desktop takes files (%F)" || fail "QBXShareServer.desktop does not take files"
for metainfo in "$root"/usr/share/metainfo/*.xml; do
    if report=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
        pass "appstreamcli validate --no-net $(basename "$metainfo"): $(tr '\n' ' ' <<<"$report")"
    else
        fail "appstreamcli validate --no-net $(basename "$metainfo"): $report"
    fi
    launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
    [[ -f $root/usr/share/applications/$launchable ]] && pass "$(basename "$metainfo") launches $launchable" ||
        fail "$(basename "$metainfo") names '$launchable', which is not packaged"
    grep -q "<release version=\"$version\"" "$metainfo" && pass "$(basename "$metainfo") names release $version" ||
        fail "$(basename "$metainfo") does not name release $version"
done

# The packaged firewall definitions open TCP port 6000 under the name qbxshare.
if python3 - "$root/usr/lib/firewalld/services/qbxshare.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
service = ET.parse(sys.argv[1]).getroot()
ports = [(p.get("port"), p.get("protocol")) for p in service.findall("port")]
sys.exit(0 if service.tag == "service" and service.findtext("short") and ports == [("6000", "tcp")] else 1)
PY
then pass "firewalld service: 6000/tcp"; else fail "firewalld service is not one service with port 6000/tcp"; fi
ufw=$root/etc/ufw/applications.d/qbxshare
if [[ $(head -n1 "$ufw") == "[qbxshare]" ]] && grep -qx 'ports=6000/tcp' "$ufw" &&
    grep -q '^title=.' "$ufw" && grep -q '^description=.' "$ufw"; then
    pass "ufw profile: [qbxshare] with title, description and ports=6000/tcp"
else
    fail "ufw profile is not [qbxshare] with title, description and ports=6000/tcp"
fi

# The packaged page against the packaged program.
gzip -t "$root/usr/share/man/man1/qbxshare.1.gz" && pass "man page is gzip" || fail "man page is not gzip"
gzip -dc "$root/usr/share/man/man1/qbxshare.1.gz" >"$tmp/qbxshare.1"
if python3 "$src/tests/package/manpage_test.py" "$root/usr/bin/qbxshare" "$tmp/qbxshare.1" \
    "$src/packaging/manpage.py" ManPage 2>&1; then
    pass "man page documents every command and option of the packaged qbxshare"
else
    fail "man page and the packaged qbxshare --help disagree"
fi
reported=$("$root/usr/bin/qbxshare" --version)
[[ $reported == "qbxshare $version" ]] && pass "qbxshare --version: $reported" ||
    fail "qbxshare --version printed '$reported'"

echo "package test: $failures failed checks, $((SECONDS - start)) s"
((failures == 0))

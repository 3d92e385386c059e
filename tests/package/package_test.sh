#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks what it holds:
# the files, the control fields, the conffiles, that the desktop entries, the
# metainfo, the man page and the firewall definitions are valid, that the
# programs are hardened as Debian's are, and that lintian finds nothing.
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
    ./etc/ufw/applications.d/qbxshare-web
    ./usr/bin/QBXShareClient
    ./usr/bin/QBXShareServer
    ./usr/bin/qbxshare
    ./usr/lib/firewalld/services/qbxshare-web.xml
    ./usr/lib/firewalld/services/qbxshare.xml
    ./usr/share/applications/QBXShareClient.desktop
    ./usr/share/applications/QBXShareServer.desktop
    ./usr/share/icons/hicolor/scalable/apps/QBXShareClient.svg
    ./usr/share/doc/qbxshare/changelog.gz
    ./usr/share/doc/qbxshare/copyright
    ./usr/share/icons/hicolor/scalable/apps/QBXShareServer.svg
    ./usr/share/lintian/overrides/qbxshare
    ./usr/share/man/man1/QBXShareClient.1.gz
    ./usr/share/man/man1/QBXShareServer.1.gz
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
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins libssl3 libsodium23 libmicrohttpd12 libqrencode4; do
    if tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$package"; then
        pass "Depends names $package"
    else
        fail "Depends does not name $package: $depends"
    fi
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null)
if [[ $conffiles == $'/etc/ufw/applications.d/qbxshare\n/etc/ufw/applications.d/qbxshare-web' ]]; then
    pass "conffiles: the ufw profiles"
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
    grep -q '^Keywords=.' "$entry" && pass "$(basename "$entry") has Keywords" ||
        fail "$(basename "$entry") has no Keywords"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] && pass "icon $icon is packaged" ||
        fail "icon $icon of $(basename "$entry") is not in the package"
done
# Open With hands the files and folders to the server only when its entry
# takes them; a MIME type would offer it for every folder, or make it the
# opener of folders where no file manager is the default.
grep -qx 'Exec=QBXShareServer %F' "$root/usr/share/applications/QBXShareServer.desktop" &&
    pass "QBXShareServer.desktop takes files (%F)" || fail "QBXShareServer.desktop does not take files"
mime=$(grep -H '^MimeType=' "$root"/usr/share/applications/*.desktop)
[[ -z $mime ]] && pass "no menu entry names a MIME type" || fail "a menu entry names a MIME type: $mime"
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

# The packaged firewall definitions open, under the name qbxshare, what a
# server needs: its port, the port of paired peers, and mDNS.
wanted_ports="5353/udp 6000/tcp 6001/tcp"
if opened=$(python3 - "$root/usr/lib/firewalld/services/qbxshare.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
service = ET.parse(sys.argv[1]).getroot()
if service.tag != "service" or not service.findtext("short") or not service.findtext("description"):
    sys.exit("not a service with a short name and a description")
ports = [p.get("port") + "/" + p.get("protocol") for p in service.findall("port")]
if any(p.get("protocol") not in ("tcp", "udp") or not p.get("port").isdigit()
       for p in service.findall("port")):
    sys.exit(f"a port is not a number over tcp or udp: {ports}")
print(" ".join(sorted(ports)))
PY
) && [[ $opened == "$wanted_ports" ]]; then
    pass "firewalld service: $opened"
else
    fail "firewalld service opens '$opened', not $wanted_ports"
fi
# ufw's profile format: one section, a title, a description, and ports as
# PORT[,PORT...]/PROTOCOL or FIRST:LAST/PROTOCOL entries joined by "|" (a
# list or a range needs its protocol).
if opened=$(python3 - "$root/etc/ufw/applications.d/qbxshare" <<'PY'
import configparser, re, sys
profile = configparser.ConfigParser(interpolation=None)
profile.read(sys.argv[1])
if profile.sections() != ["qbxshare"]:
    sys.exit(f"sections {profile.sections()}")
app = profile["qbxshare"]
if sorted(app) != ["description", "ports", "title"] or not app["title"] or not app["description"]:
    sys.exit(f"keys {sorted(app)}")
opened = []
for entry in app["ports"].split("|"):
    m = re.fullmatch(r"(\d+(?:,\d+)*|\d+:\d+)(?:/(tcp|udp))?", entry)
    if not m or ((":" in m.group(1) or "," in m.group(1)) and not m.group(2)):
        sys.exit(f"'{entry}' is no port entry ufw takes")
    protocols = [m.group(2)] if m.group(2) else ["tcp", "udp"]
    if ":" in m.group(1):
        first, last = map(int, m.group(1).split(":"))
        numbers = range(first, last + 1)
    else:
        numbers = map(int, m.group(1).split(","))
    opened += [f"{n}/{p}" for n in numbers for p in protocols]
print(" ".join(sorted(opened)))
PY
) && [[ $opened == "$wanted_ports" ]]; then
    pass "ufw profile [qbxshare]: $opened"
else
    fail "ufw profile opens '$opened', not $wanted_ports"
fi

# Each window program is said to be the same thing by its menu entry, its
# metainfo, its man page and the package description.
description=$(dpkg-deb -f "$deb" Description)
for program in QBXShareServer QBXShareClient; do
    comment=$(sed -n 's/^Comment=//p' "$root/usr/share/applications/$program.desktop")
    summary=$(sed -n 's:.*<summary>\(.*\)</summary>.*:\1:p' \
        "$root/usr/share/metainfo/io.github.qbxshare.$program.metainfo.xml")
    name_line=$(gzip -dc "$root/usr/share/man/man1/$program.1.gz" | sed -n '/^\.SH NAME/{n;p}')
    phrase="$(tr '[:upper:]' '[:lower:]' <<<"${comment:0:1}")${comment:1}"
    if [[ -n $comment && $summary == "$comment" && $name_line == "$program \\- $phrase" ]] &&
        grep -qxE "\s+$program\s+$phrase" <<<"$description"; then
        pass "$program is '$comment' in its menu entry, metainfo, man page and the package description"
    else
        fail "$program: menu entry '$comment', metainfo '$summary', man page '$name_line', package description: $description"
    fi
done

# The browser port's own: 6002/tcp, "QBX Share web", off until enabled.
if python3 - "$root/usr/lib/firewalld/services/qbxshare-web.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
service = ET.parse(sys.argv[1]).getroot()
ports = [(p.get("port"), p.get("protocol")) for p in service.findall("port")]
sys.exit(0 if service.findtext("short") == "QBX Share web" and ports == [("6002", "tcp")] else 1)
PY
then pass "firewalld service qbxshare-web: 6002/tcp"; else fail "firewalld service qbxshare-web is not QBX Share web with 6002/tcp"; fi
ufw=$root/etc/ufw/applications.d/qbxshare-web
if [[ $(head -n1 "$ufw") == "[QBX Share web]" ]] && grep -qx 'ports=6002/tcp' "$ufw"; then
    pass "ufw profile: [QBX Share web] with ports=6002/tcp"
else
    fail "ufw profile is not [QBX Share web] with ports=6002/tcp"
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
# Every page renders without a warning; a window's page names each setting
# that the window keeps, as its settings file holds it.
for page in "$root"/usr/share/man/man1/*.1.gz; do
    report=$(gzip -dc "$page" | groff -man -ww -z -Tutf8 2>&1)
    [[ -z $report ]] && pass "$(basename "$page") renders without warnings" ||
        fail "$(basename "$page"): $report"
done
for program in QBXShareServer QBXShareClient; do
    folder=${program#QBXShare}
    source=$src/${folder,,}/${program}Dlg.cpp
    keys=$(sed -n 's/^const char\* const k[A-Za-z]*Key = "\([A-Za-z]*\)";$/\1/p' "$source")
    page=$(gzip -dc "$root/usr/share/man/man1/$program.1.gz")
    missing=()
    for key in $keys; do
        grep -qE "^\.BR? $key( |$)" <<<"$page" || missing+=("$key")
    done
    if [[ -n $keys && ${#missing[@]} == 0 ]]; then
        pass "$program(1) names its settings: $(tr '\n' ' ' <<<"$keys")"
    else
        fail "$program(1) does not name the settings ${missing[*]:-(none found in $source)}"
    fi
done
reported=$("$root/usr/bin/qbxshare" --version)
[[ $reported == "qbxshare $version" ]] && pass "qbxshare --version: $reported" ||
    fail "qbxshare --version printed '$reported'"

echo "--- copyright and changelog"
# The packaged licence is the one at the top of the source tree.
if python3 - "$root/usr/share/doc/qbxshare/copyright" "$src/LICENSE" <<'PY'
import sys
paragraphs = open(sys.argv[1]).read().split("\n\n")
text = next(p for p in paragraphs if p.startswith("License: Expat\n"))
body = [line[1:] for line in text.splitlines()[1:]]
packaged = "\n".join("" if line == "." else line for line in body).strip()
licence = open(sys.argv[2]).read()
sys.exit(0 if packaged == licence[licence.index("Permission"):].strip() else 1)
PY
then pass "copyright holds the Expat text of LICENSE"; else fail "copyright and LICENSE differ"; fi
gzip -dc "$root/usr/share/doc/qbxshare/changelog.gz" >"$tmp/changelog"
changelog_version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)
[[ $changelog_version == "$version" ]] && pass "changelog's last entry is $version" ||
    fail "changelog's last entry is '$changelog_version', not $version"

echo "--- hardening"
# What the programs show of it: PIE, full RELRO (read-only after relocation,
# bound at start), the stack protector's and fortified functions, and no
# compiler version notes.
for program in "$root"/usr/bin/*; do
    name=$(basename "$program")
    dynamic=$(readelf -dW "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    [[ $(readelf -hW "$program") == *"Type:"*"DYN"* && $dynamic == *"FLAGS_1"*"PIE"* ]] &&
        pass "$name is PIE" || fail "$name is not PIE"
    readelf -lW "$program" | grep -q GNU_RELRO && pass "$name has RELRO" || fail "$name has no RELRO"
    grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" && pass "$name binds now" ||
        fail "$name does not bind now"
    grep -qw __stack_chk_fail <<<"$symbols" && pass "$name has the stack protector" ||
        fail "$name has no stack protector"
    grep -qE '__[a-z0-9_]+_chk' <<<"$symbols" && pass "$name uses fortified functions" ||
        fail "$name uses no fortified function"
    readelf -SW "$program" | grep -qF ' .comment ' && fail "$name has a .comment section" ||
        pass "$name has no .comment section"
done
# What only the compiles show: every one had the flags (stack clash
# protection leaves no mark in a program), and on x86 every object is marked
# for control-flow protection (IBT, SHSTK). The programs themselves carry no
# such mark on Debian 12, whose C library start files have none.
fortify=2
if [[ $(printf '#include <cstdio>\nint level = __USE_FORTIFY_LEVEL;\n' |
    c++ -x c++ -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -E -P - 2>/dev/null | tail -n1) == "int level = 3;" ]]; then
    fortify=3
fi
unflagged=$(python3 - "$build_dir/compile_commands.json" "$fortify" <<'PY'
import json, shlex, sys
wanted = ["-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection",
          "-D_FORTIFY_SOURCE=" + sys.argv[2], "-Werror=format-security"]
for entry in json.load(open(sys.argv[1])):
    command = shlex.split(entry["command"])
    missing = [flag for flag in wanted if flag not in command]
    if missing:
        print(entry["file"], *missing)
PY
)
[[ -z $unflagged ]] && pass "every compile had Debian's hardening flags and _FORTIFY_SOURCE=$fortify" ||
    fail "compiles without hardening flags: $unflagged"
case $arch in
amd64 | i386)
    unmarked=()
    while IFS= read -r -d '' object; do
        readelf -nW "$object" | grep -q 'x86 feature: IBT, SHSTK' || unmarked+=("$object")
    done < <(find "$build_dir" -name '*.o' -print0)
    ((${#unmarked[@]} == 0)) && pass "every object is marked IBT, SHSTK" ||
        fail "objects without IBT, SHSTK: ${unmarked[*]}"
    ;;
esac

echo "--- lintian"
# Root is warned about once, which says nothing of the package; the notes
# of the overrides file are the only ones allowed.
report=$(lintian --pedantic -I "$deb" 2>&1 | grep -vxF 'running with root privileges is not recommended!')
if [[ -z $report ]]; then
    pass "lintian --pedantic -I: nothing"
else
    fail "lintian --pedantic -I: $report"
fi

echo "package test: $failures failed checks, $((SECONDS - start)) s"
((failures == 0))

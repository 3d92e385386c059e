#!/usr/bin/env bash
# Takes docs/QBXShareServer.png, docs/QBXShareClient.png and
# docs/QBXShareServerBrowsers.png from the real windows on a virtual X
# display, and docs/QBXShareWebPage.png of the browser port's page from
# headless chromium (as a phone's screen, 412 x 900). Builds nothing: give it a build folder
# (default build/) that holds bin/qbxshare_screenshot_driver.
#
#   scripts/screenshots.sh [BUILD_DIR]
#
# Needs xvfb-run (xvfb, xauth) and import (imagemagick). A window manager
# (openbox) is used for the title bars when it is installed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
driver=$build_dir/bin/qbxshare_screenshot_driver

say() { printf 'screenshots: %s\n' "$*"; }

if [[ ! -x $driver ]]; then
    say "no $driver; build the project (with tests) first" >&2
    exit 1
fi
for tool in xvfb-run import; do
    if ! command -v "$tool" >/dev/null; then
        say "$tool is missing (Debian packages xvfb, xauth, imagemagick)" >&2
        exit 1
    fi
done

if [[ ${QBX_SCREENSHOT_ON_DISPLAY:-} != 1 ]]; then
    # Again, inside one virtual display for both pictures.
    exec env QBX_SCREENSHOT_ON_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x800x24 -dpi 96" \
        "${BASH_SOURCE[0]}" "$build_dir"
fi

work=$(mktemp -d /tmp/qbxshare-XXXXXX)
wm_pid=
cleanup() {
    if [[ -n $wm_pid ]]; then
        kill "$wm_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# The windows' remembered settings of this run only, not the user's.
export XDG_CONFIG_HOME=$work/config

if command -v openbox >/dev/null; then
    openbox >"$work/wm.log" 2>&1 &
    wm_pid=$!
    sleep 1
fi

shoot() {
    local which=$1 out=$2
    "$driver" "$which" "$work" >"$work/$which.out" 2>"$work/$which.err" &
    local pid=$!
    # Bounded: the driver says "ready" within seconds or has failed.
    local tries=0
    until grep -q '^ready ' "$work/$which.out" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || ((++tries > 300)); then
            kill "$pid" 2>/dev/null || true
            say "the $which window did not get ready:" >&2
            cat "$work/$which.err" >&2
            return 1
        fi
        sleep 0.1
    done
    local _ id x y w h
    read -r _ id x y w h <"$work/$which.out"
    # The frame, title bar included, cut out of the whole screen.
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    say "wrote $out (${w}x${h})"
}

mkdir -p "$root/docs"
shoot server "$root/docs/QBXShareServer.png"
shoot client "$root/docs/QBXShareClient.png"
shoot browsers "$root/docs/QBXShareServerBrowsers.png"

# The page a phone sees, from qbxshare serve --web.
page_shot() {
    local share=$work/page/photos
    mkdir -p "$share/2024 Lisbon" "$share/2025 Bergen"
    head -c 3145728 /dev/zero >"$share/2024 Lisbon/IMG_0412.jpg"
    head -c 2411724 /dev/zero >"$share/2024 Lisbon/IMG_0413.jpg"
    head -c 7340032 /dev/zero >"$share/2025 Bergen/harbour.mp4"
    head -c 184320 /dev/zero >"$share/2025 Bergen/route.pdf"
    head -c 2048 /dev/zero >"$share/notes.txt"
    "$build_dir/bin/qbxshare" serve --port 0 --web 0 "$share" >"$work/page.out" 2>&1 &
    local pid=$! tries=0 url
    until url=$(grep -o 'http://[0-9.]*:[0-9]*/t/[^ ]*' "$work/page.out" | head -n1) && [[ -n $url ]]; do
        if ! kill -0 "$pid" 2>/dev/null || ((++tries > 100)); then
            say "qbxshare serve --web did not start" >&2
            return 1
        fi
        sleep 0.1
    done
    # Reached on loopback; the page is the same at every address.
    url=http://127.0.0.1:${url#http://*:}
    local sandbox=()
    ((EUID != 0)) || sandbox=(--no-sandbox)
    chromium --headless "${sandbox[@]}" --disable-gpu --disable-background-networking \
        --disable-component-update --no-first-run --no-default-browser-check \
        --user-data-dir="$work/chromium" --hide-scrollbars --window-size=412,640 \
        --screenshot="$root/docs/QBXShareWebPage.png" "$url" >"$work/chromium.log" 2>&1
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    say "wrote $root/docs/QBXShareWebPage.png"
}
page_shot

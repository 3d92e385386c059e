#!/usr/bin/env bash
# Takes docs/QBXShareServer.png and docs/QBXShareClient.png from the real
# windows on a virtual X display. Builds nothing: give it a build folder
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

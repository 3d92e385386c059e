#!/usr/bin/env bash
# Installs what is missing, builds what it runs, then runs QBX Share: with a
# display, the server and client windows side by side; without one (or with
# --headless), a real download of a random 32 MiB file over loopback with
# qbxshare, checked by its SHA-256. Only those programs are built, not the
# tests or the benchmarks (scripts/run-tests.sh builds those). QBX_BUILD_DIR
# picks another build folder, QBX_JOBS the parallel compile jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QBX_BUILD_DIR:-$root/build}
bin=$build_dir/bin

headless=0
case ${1:-} in
--headless) headless=1 ;;
"") ;;
*)
    echo "usage: scripts/run.sh [--headless]" >&2
    exit 2
    ;;
esac

say() { printf 'run: %s\n' "$*"; }

windows=0
if ((headless == 0)) && [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    windows=1
fi

say "installing missing packages"
"$root/scripts/install-deps.sh"
if ((windows)); then
    targets="QBXShareServer QBXShareClient"
else
    targets=qbxshare
fi
say "building $targets in $build_dir"
QBX_TARGETS=$targets "$root/scripts/build.sh" "$build_dir"

stopping=0

wait_window() { # pid, name
    local rc=0
    wait "$1" || rc=$?
    # A trapped signal ends the wait before the window has gone.
    while kill -0 "$1" 2>/dev/null; do
        rc=0
        wait "$1" || rc=$?
    done
    if ((rc != 0 && stopping == 0)); then
        say "$2 exited with status $rc"
        return 1
    fi
}

show_windows() {
    # Side by side, the server on the left and the client on the right, each
    # 40 pixels from its edge of the screen (Qt's -geometry: a negative x
    # counts from the right), rather than both at the centre, one hiding the
    # other. A Wayland compositor places windows itself.
    "$bin/QBXShareServer" -geometry +40+60 &
    server_window=$!
    "$bin/QBXShareClient" -geometry -40+60 &
    client_window=$!
    say "started QBXShareServer (pid $server_window) and QBXShareClient (pid $client_window); close both windows to finish"
    trap 'stopping=1; kill -TERM "$server_window" "$client_window" 2>/dev/null || true' INT TERM
    local status=0
    wait_window "$server_window" QBXShareServer || status=1
    wait_window "$client_window" QBXShareClient || status=1
    ((stopping == 0)) || say "stopped both windows"
    return "$status"
}

if ((windows)); then
    show_windows
    exit
fi

size=$((32 * 1024 * 1024))
name=qbx-sample.bin
work=$(mktemp -d "${TMPDIR:-/tmp}/qbxshare-run.XXXXXX")
server_pid=

stop_server() {
    [[ -n $server_pid ]] || return 0
    kill -TERM "$server_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
        say "server ignored SIGTERM for 10 s; killing it"
        kill -KILL "$server_pid" 2>/dev/null || true
    fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# qbxshare takes ports 1..9999 only, so the kernel's port 0 is no help: pick a
# random port above the privileged ones that nothing listens on. Another
# program may still take it before the server binds, so try a few.
free_port() {
    local p i
    for ((i = 0; i < 100; i++)); do
        p=$((1024 + RANDOM % 8976))
        if [[ -z $(ss -Htln "sport = :$p") ]]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# Starts the server and waits until it says it listens.
start_server() {
    local attempt i
    for ((attempt = 1; attempt <= 5; attempt++)); do
        port=$(free_port) || return 1
        say "starting: qbxshare serve --port $port $work/src/$name"
        "$bin/qbxshare" serve --port "$port" "$work/src/$name" >"$work/server.log" 2>&1 &
        server_pid=$!
        for ((i = 0; i < 200; i++)); do
            if grep -qF "The server is started at port $port." "$work/server.log"; then
                say "server (pid $server_pid) listens on port $port"
                return 0
            fi
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.05
        done
        say "server did not start on port $port:"
        sed 's/^/  server| /' "$work/server.log"
        stop_server
    done
    return 1
}

say "headless end-to-end download (no display; see the end for the windows)"
mkdir -p "$work/src" "$work/dst"
say "making a random file of $size bytes in $work/src"
head -c "$size" /dev/urandom >"$work/src/$name"

start_server || {
    say "FAILED: the server did not start"
    exit 1
}

say "fetching: qbxshare get --port $port --to $work/dst 127.0.0.1 $name"
t0=$(date +%s%N)
get_rc=0
timeout 300 "$bin/qbxshare" get --port "$port" --to "$work/dst" --timeout 60 127.0.0.1 "$name" || get_rc=$?
t1=$(date +%s%N)

stop_server
say "server output:"
sed 's/^/  server| /' "$work/server.log"

if ((get_rc != 0)); then
    say "FAILED: qbxshare get exited with status $get_rc"
    exit 1
fi
if [[ ! -f $work/dst/$name ]]; then
    say "FAILED: no $name in $work/dst"
    exit 1
fi

want=$(sha256sum <"$work/src/$name" | cut -d' ' -f1)
got=$(sha256sum <"$work/dst/$name" | cut -d' ' -f1)
got_size=$(stat -c %s "$work/dst/$name")
ns=$((t1 - t0))
timing=$(awk -v ns="$ns" -v bytes="$size" 'BEGIN {
    s = ns / 1e9
    if (s <= 0) s = 1e-9
    printf "%.3f s, %.1f MiB/s", s, bytes / 1048576 / s
}')
say "sent     sha256 $want ($size bytes)"
say "received sha256 $got ($got_size bytes)"
if [[ $want != "$got" ]]; then
    say "FAILED: the received file differs from the sent one"
    exit 1
fi
say "OK: the file arrived intact in $timing"

cat <<EOF

To see the windows:
  on a desktop:        scripts/run.sh  (or $bin/QBXShareServer & $bin/QBXShareClient &)
  without a desktop:   xvfb-run -a scripts/run.sh  (both windows in a virtual display)
EOF

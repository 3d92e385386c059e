#!/usr/bin/env bash
# How long a server takes from Start until `qbxshare find` lists it, through a
# private bus and avahi-daemon on loopback (as the discovery tests use; run as
# root, with no avahi-daemon of the machine's own running).
#   bench/discovery_time.sh [build-dir] [runs]
# For each run: `qbxshare serve --port 0` is started; from its start line
# (Start done) to its line saying the responder registered the name, then one
# `qbxshare find --wait 0`, which must list the port.
set -euo pipefail

build=${1:-build}
runs=${2:-10}
qbxshare=$build/bin/qbxshare
[[ -x $qbxshare ]] || { echo "discovery_time: build first ($qbxshare missing)" >&2; exit 2; }
if avahi-daemon --check 2>/dev/null; then
    echo "discovery_time: an avahi-daemon runs already; this measures on a private one" >&2
    exit 2
fi

dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
disallow-other-stacks=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>/dev/null &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus
for _ in $(seq 100); do [[ -S $dir/bus ]] && break; sleep 0.05; done
avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$dir/avahi.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "Server startup complete" "$dir/avahi.log" && break; sleep 0.05; done

now() { date +%s%N; }
echo "$RANDOM" >"$dir/file"
printf 'run  start->registered (ms)  find --wait 0 (ms)  start->listed (ms)\n'
for run in $(seq "$runs"); do
    "$qbxshare" serve --port 0 "$dir/file" >"$dir/serve.out" &
    serve=$!
    until grep -q "^The server is started at port" "$dir/serve.out" 2>/dev/null; do :; done
    start=$(now)
    port=$(sed -n 's/^The server is started at port \([0-9]*\)\.$/\1/p' "$dir/serve.out")
    until grep -q "^Announced" "$dir/serve.out"; do :; done
    registered=$(now)
    "$qbxshare" find --wait 0 >"$dir/find.out"
    listed=$(now)
    grep -q "^127\.0\.0\.1 $port " "$dir/find.out" || { echo "run $run: find did not list port $port" >&2; exit 1; }
    kill "$serve"; wait "$serve" || true
    printf '%3d  %24d  %18d  %18d\n' "$run" "$(((registered - start) / 1000000))" \
        "$(((listed - registered) / 1000000))" "$(((listed - start) / 1000000))"
done

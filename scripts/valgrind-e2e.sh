#!/usr/bin/env bash
# Serves and downloads files of 0, 1025 and about 1 MiB bytes with both
# qbxshare processes under valgrind's memcheck. Fails when a copy differs,
# when either process shows an invalid access or a definite leak, or when the
# server does not stop cleanly on SIGTERM.
#   scripts/valgrind-e2e.sh [path/to/qbxshare]    (default: build/bin/qbxshare)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qbxshare=${1:-$root/build/bin/qbxshare}

say() { printf 'valgrind-e2e: %s\n' "$*"; }
fail() {
    say "FAILED: $*" >&2
    exit 1
}

command -v valgrind >/dev/null || fail "valgrind is not installed"
[[ -x $qbxshare ]] || fail "no program at $qbxshare"

work=$(mktemp -d "${TMPDIR:-/tmp}/qbx-valgrind.XXXXXX")
server_pid=
cleanup() {
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

memcheck=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
    --error-exitcode=99 --num-callers=30)

# memcheck ran and counted no error in this log.
clean_log() { grep -q "ERROR SUMMARY: 0 errors" "$1"; }

# Prints a valgrind log and the program's output when a run went wrong.
show() {
    for f in "$@"; do
        [[ -s $f ]] && {
            echo "--- $f"
            tail -n 80 "$f"
        }
    done >&2
}

mkdir -p "$work/shared" "$work/dl"
: >"$work/shared/empty.bin"
head -c 1025 /dev/urandom >"$work/shared/odd.bin"
head -c $((1024 * 1024 + 7)) /dev/urandom >"$work/shared/big.bin"
files=("$work/shared/empty.bin" "$work/shared/odd.bin" "$work/shared/big.bin")

# A random port, another one while the chosen one is taken.
started=
for attempt in $(seq 1 20); do
    port=$((2000 + RANDOM % 8000))
    "${memcheck[@]}" --log-file="$work/serve.vg" "$qbxshare" serve --port "$port" "${files[@]}" \
        >"$work/serve.out" 2>"$work/serve.err" &
    server_pid=$!
    # Starting Qt under memcheck takes a while; allow for a slow machine.
    for _ in $(seq 1 1200); do
        if grep -qx "The server is started at port $port." "$work/serve.out"; then
            started=yes
            break
        fi
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -n $started ]] && break
    rc=0
    wait "$server_pid" || rc=$?
    server_pid=
    if ! grep -q "The server cannot be started." "$work/serve.err"; then
        show "$work/serve.vg" "$work/serve.out" "$work/serve.err"
        fail "the server did not start (status $rc)"
    fi
done
[[ -n $started ]] || fail "no free port found"
say "server on port $port under memcheck"

for file in "${files[@]}"; do
    name=$(basename "$file")
    rc=0
    "${memcheck[@]}" --log-file="$work/get-$name.vg" "$qbxshare" get --port "$port" \
        --to "$work/dl" 127.0.0.1 "$file" >"$work/get-$name.out" 2>&1 || rc=$?
    if ((rc != 0)); then
        show "$work/get-$name.vg" "$work/get-$name.out"
        ((rc == 99)) && fail "memcheck found errors in the download of $name"
        fail "the download of $name ended with status $rc"
    fi
    grep -q "The file was downloaded successfully." "$work/get-$name.out" ||
        fail "no success text for $name"
    clean_log "$work/get-$name.vg" || fail "no clean memcheck summary for the download of $name"
    cmp "$file" "$work/dl/$name" || fail "the copy of $name differs"
    say "downloaded $name ($(stat -c %s "$file") bytes), no memcheck error"
done

kill -TERM "$server_pid"
rc=0
wait "$server_pid" || rc=$?
server_pid=
if ((rc != 0)); then
    show "$work/serve.vg" "$work/serve.out" "$work/serve.err"
    ((rc == 99)) && fail "memcheck found errors in the server"
    fail "the server ended with status $rc"
fi
grep -qx "The server is stopped." "$work/serve.out" || fail "the server did not log its stop"
clean_log "$work/serve.vg" || fail "no clean memcheck summary for the server"
say "server stopped, no memcheck error"

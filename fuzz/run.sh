#!/usr/bin/env bash
# Builds the reader fuzz target with clang's fuzzer and sanitizers in its own
# build folder and runs it for the given seconds (default 60) on a seed corpus
# made afresh from the golden messages (GoldenMessages.h). Exits non-zero on any crash, leak, sanitizer report,
# time-out or out-of-memory; the input that caused it is kept in the build
# folder's artifacts/.
#   fuzz/run.sh [seconds]       QBX_FUZZ_BUILD_DIR overrides the build folder
set -euo pipefail

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [seconds]" >&2
    exit 2
    ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${QBX_FUZZ_BUILD_DIR:-$root/build-fuzz}

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
    echo "clang++ is needed for the fuzz target" >&2
    exit 2
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qbx_reader_fuzz qbx_fuzz_seeds -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
"$build/qbx_fuzz_seeds" "$work/corpus"
seeds=$(find "$work/corpus" -type f | wc -l)
artifacts=$build/artifacts
mkdir -p "$artifacts"
rm -f "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-* \
    "$artifacts"/slow-unit-*

status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/qbx_reader_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=4096 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work/corpus" \
    >"$work/log" 2>&1 || status=$?

findings=$(find "$artifacts" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
corpus=$(find "$work/corpus" -type f | wc -l)
grep -E '^Done ' "$work/log" || true
echo "executions: ${runs:-unknown}, corpus: $corpus inputs (seeds: $seeds)"

if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    tail -n 60 "$work/log"
    echo "fuzzing found a fault (exit $status); inputs in $artifacts" >&2
    exit 1
fi

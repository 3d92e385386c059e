#!/usr/bin/env bash
# Builds the fuzz targets with clang's fuzzer and sanitizers in their own
# build folder and runs each for the given seconds (default 60) on a seed
# corpus made afresh (MakeSeeds.cpp): the message reader (qbx_reader_fuzz),
# the download plan (qbx_plan_fuzz) and the shared-tree walk (qbx_tree_fuzz).
# As many run at once as there are cores. Exits non-zero on any crash, leak,
# sanitizer report, time-out or out-of-memory; the input that caused it is
# kept in the build folder's artifacts/TARGET/.
#   fuzz/run.sh [seconds] [reader|plan|tree]...   QBX_FUZZ_BUILD_DIR overrides the build folder
set -euo pipefail

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [seconds] [reader|plan|tree]..." >&2
    exit 2
    ;;
esac
shift $(($# > 0 ? 1 : 0))
targets=("$@")
((${#targets[@]} > 0)) || targets=(reader plan tree)
for target in "${targets[@]}"; do
    case $target in
    reader | plan | tree) ;;
    *)
        echo "usage: $0 [seconds] [reader|plan|tree]..." >&2
        exit 2
        ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${QBX_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${QBX_JOBS:-$(nproc)}

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
    echo "clang++ is needed for the fuzz targets" >&2
    exit 2
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fuzz_targets=("${targets[@]/#/qbx_}")
cmake --build "$build" --target qbx_fuzz_seeds "${fuzz_targets[@]/%/_fuzz}" -j"$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Starts one target in the background; its log goes to $work/TARGET.log.
start() {
    local target=$1 max_len=4096
    [[ $target == plan ]] && max_len=32768
    mkdir -p "$work/$target" "$work/$target.tmp" "$build/artifacts/$target"
    rm -f "$build/artifacts/$target"/{crash,leak,timeout,oom,slow-unit}-*
    "$build/qbx_fuzz_seeds" "$target" "$work/$target"
    find "$work/$target" -type f | wc -l >"$work/$target.seeds"
    TMPDIR=$work/$target.tmp \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        "$build/qbx_${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 \
        -max_len="$max_len" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target/" "$work/$target" >"$work/$target.log" 2>&1 &
}

# At most $jobs at once; each target's status is kept when it ends.
declare -A pids=()
for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    start "$target"
    pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
    status=0
    wait "${pids[$target]}" || status=$?
    findings=$(find "$build/artifacts/$target" -maxdepth 1 -type f \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -n 1)
    corpus=$(find "$work/$target" -type f | wc -l)
    echo "$target: ${runs:-unknown} executions in $seconds s, corpus $corpus inputs (seeds: $(cat "$work/$target.seeds"))"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        tail -n 60 "$work/$target.log"
        echo "fuzzing $target found a fault (exit $status); inputs in $build/artifacts/$target" >&2
        failed=1
    fi
done
exit "$failed"

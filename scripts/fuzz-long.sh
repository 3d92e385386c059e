#!/usr/bin/env bash
# Fuzzes each target (the message reader, the download plan, the shared-tree
# walk) for ten minutes: the long run that CI's one minute leaves out. Same build folder and rules as fuzz/run.sh, which fails
# on any crash, leak or sanitizer report and keeps the input that caused it.
#   scripts/fuzz-long.sh        QBX_FUZZ_BUILD_DIR overrides the build folder
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exec bash "$root/fuzz/run.sh" 600

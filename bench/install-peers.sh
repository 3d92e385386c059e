#!/usr/bin/env bash
# Installs the programs that bench/run.py measures QBX Share against when
# they are missing: nginx (autoindex and one worker), an rsync daemon, wget
# and curl, and zip and socat for the browser port's folder download. run.py runs without them and says which one it left out.
#
# Debian starts nginx as a service on port 80 when it installs it; the
# benchmarks start their own on a free port and do not need that one
# (`systemctl disable --now nginx` stops it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exec "$root/scripts/install-deps.sh" nginx-light rsync wget curl zip socat

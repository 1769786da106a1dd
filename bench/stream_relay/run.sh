#!/usr/bin/env bash
# usage: bench/stream_relay/run.sh <build dir>
set -euo pipefail
b="${1:-build/app}"
"$b/bench/bench_stream_relay" "$b/native/brindlecot-desktop"

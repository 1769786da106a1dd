#!/usr/bin/env bash
# usage: bench/outbox/run.sh <build dir> [--enqueue-only | --drain-only]
set -euo pipefail
b="${1:-build/app}"
"$b/bench/bench_outbox" "$b/native/brindlecot-desktop" "${@:2}"

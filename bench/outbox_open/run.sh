#!/usr/bin/env bash
# usage: bench/outbox_open/run.sh <build dir>
set -euo pipefail
"${1:-build/app}/bench/bench_outbox_open"

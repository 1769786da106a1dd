#!/usr/bin/env bash
# Memory of the real program and its WebKit processes against the devstack:
# idle with the chat view open, and after a long answer and a long chat.
# Usage: bench/memory/run.sh [build dir]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="$(cd "${1:-$here/../../build/app}" && pwd)"
exec "$here/../../e2e/run.sh" --node "$here/run.mjs"

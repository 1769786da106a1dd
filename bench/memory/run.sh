#!/usr/bin/env bash
# Memory of the real program and its WebKit processes against the devstack,
# next to a bare WebKitGTK window: idle with the chat view open, after a long
# answer and a long chat, after light use, hidden in the tray.
# Usage: bench/memory/run.sh [build dir] [--levers]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build/app"
if [ -n "${1:-}" ] && [ "$1" != "--levers" ]; then build="$1"; shift; fi
export BRINDLECOT_BUILD="$(cd "$build" && pwd)"
exec "$here/../../e2e/run.sh" --node "$here/run.mjs" "$@"

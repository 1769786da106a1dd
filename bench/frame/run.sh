#!/usr/bin/env bash
# Usage: bench/frame/run.sh [build dir]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../lib/in-window.sh" "$here/run.mjs" "$@"

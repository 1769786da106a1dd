#!/usr/bin/env bash
# The content reader, and a long encrypted thread in the real window,
# against the devstack.
# Usage: bench/e2ee/run.sh [build dir]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="$(cd "${1:-$here/../../build/app}" && pwd)"
exec "$here/../../e2e/run.sh" --node "$here/run.mjs"

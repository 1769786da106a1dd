#!/usr/bin/env bash
# Start-up of the real program against the devstack: to the sign-in screen
# and to a signed-in user's frame.
# Usage: bench/startup/run.sh [build dir]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="$(cd "${1:-$here/../../build/app}" && pwd)"
exec "$here/../../e2e/run.sh" --node "$here/run.mjs"

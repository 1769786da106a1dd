#!/usr/bin/env bash
# A long direct-message thread in the real window against the devstack.
# Usage: bench/messaging/run.sh [build dir]   (default build/app)
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="$(cd "${1:-$here/../../build/app}" && pwd)"
exec "$here/../../e2e/run.sh" --node "$here/run.mjs"

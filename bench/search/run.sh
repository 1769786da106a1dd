#!/usr/bin/env bash
# The local copy of the messages: indexing, search through the bridge and
# size (native), then opening a long conversation from the copy in the real
# window against the devstack.
# Usage: bench/search/run.sh [build dir]   (default build/app)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build/app}" && pwd)"
keyctl session - "$build/bench/bench_search" "$build/native/brindlecot-desktop"
BRINDLECOT_BUILD="$build" "$here/../../e2e/run.sh" --node "$here/window.mjs"

#!/usr/bin/env bash
# Usage: bench/e2ee/run.sh [build dir]   (default build/app)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="$(cd "${1:-$here/../../build/app}" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- keyctl session - \
  node "$here/run.mjs"

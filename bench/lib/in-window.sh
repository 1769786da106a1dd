#!/usr/bin/env bash
# Runs a benchmark script that drives the real window: a throw-away home,
# Xvfb, a private session bus and a private kernel keyring.
# Usage: bench/lib/in-window.sh script.mjs [build dir]   (default build/app)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$1"
export BRINDLECOT_BUILD="$(cd "${2:-$here/../../build/app}" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- keyctl session - \
  node "$script"

#!/usr/bin/env bash
# Runs the end-to-end journeys: the development build under Xvfb, in a
# private session bus and a private kernel keyring, with a throw-away home.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="${BRINDLECOT_BUILD:-$here/../build/app}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_RUNTIME_DIR="$scratch/run" NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
rm -rf "$here/artifacts"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- keyctl session - \
  node --test --test-concurrency=1 "$here"/*.test.mjs

#!/usr/bin/env bash
# Runs the end-to-end journeys: the devstack (with a throw-away state and
# an automatic sign-in), and the development build under Xvfb, in a private
# session bus and a private kernel keyring, with a throw-away home. A small
# stand-in browser follows the sign-in redirect and hands the callback link
# to the app, as a browser and the desktop would.
# Usage: e2e/run.sh [journey.test.mjs ...]   (default: every journey, then the secrets scan)
#        e2e/run.sh --node script.mjs [args]   (one script against the same set-up; benchmarks)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BRINDLECOT_BUILD="${BRINDLECOT_BUILD:-$here/../build/app}"
scratch="$(mktemp -d)"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_RUNTIME_DIR="$scratch/run" NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
# E2E_KEEP_ARTIFACTS=1 keeps the screenshots of an earlier run beside the new ones.
mode=test
if [ "${1:-}" = "--node" ]; then
  mode=node
  shift
elif [ -z "${E2E_KEEP_ARTIFACTS:-}" ]; then
  rm -rf "$here/artifacts"
fi

cat > "$scratch/browser.sh" <<SCRIPT
#!/bin/sh
callback=\$(curl -s -o /dev/null -w '%{redirect_url}' "\$1")
[ -n "\$callback" ] && exec "$BRINDLECOT_BUILD/native/brindlecot-desktop" "\$callback"
SCRIPT
chmod +x "$scratch/browser.sh"
printf '[Desktop Entry]\nType=Application\nName=E2E browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$scratch/browser.sh" > "$XDG_DATA_HOME/applications/e2e-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"

if curl -sf http://127.0.0.1:8609/health >/dev/null 2>&1; then
  echo "a devstack is already running on the development ports; stop it first" >&2
  exit 1
fi
# In a session of its own, so stopping it stops npx, tsx and node together.
# E2E_DATABASE_URL puts the devstack on that PostgreSQL instead of its embedded database.
(cd "$here/../devstack" && if [ -n "${E2E_DATABASE_URL:-}" ]; then export DATABASE_URL="$E2E_DATABASE_URL"; fi &&
  DEVSTACK_STATE_DIR="$scratch/devstack" DEVSTACK_AUTO_SIGN_IN=mia.member@acme.example \
  DEVSTACK_GATEWAY_PACE_MS=0 exec setsid npx tsx src/main.ts) > "$scratch/devstack.log" 2>&1 &
devstack=$!
# Stop the devstack and wait for it before its state directory goes; the
# clean-up never changes the journeys' exit status.
cleanup() {
  kill -- "-$devstack" 2>/dev/null || kill "$devstack" 2>/dev/null || true
  wait "$devstack" 2>/dev/null || true
  # Kept beside the screenshots for looking into a failed journey.
  mkdir -p "$here/artifacts" && cp "$scratch/devstack.log" "$here/artifacts/devstack.log" 2>/dev/null || true
  rm -rf "$scratch" || true
}
trap cleanup EXIT
for _ in $(seq 1 90); do
  curl -sf http://127.0.0.1:8609/health >/dev/null && break
  kill -0 $devstack 2>/dev/null || { cat "$scratch/devstack.log"; exit 1; }
  sleep 1
done

status=0
if [ "$mode" = node ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- keyctl session - node "$@" || status=$?
  exit $status
fi
# Journeys named on the command line, or all of them and then the scan for
# secrets in what they left behind.
journeys=("$@")
export E2E_FINAL=""
if [ ${#journeys[@]} -eq 0 ]; then
  journeys=("$here"/*.test.mjs)
  E2E_FINAL="$here/final/secrets.test.mjs"
fi
export E2E_DEVSTACK_LOG="$scratch/devstack.log"
# The scan runs on its own after the journeys (the test runner orders the
# files it is given by name), in the same display, bus and keyring.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- keyctl session - \
  sh -c 'status=0
    node --test --test-concurrency=1 "$@" || status=$?
    if [ -n "$E2E_FINAL" ]; then node --test "$E2E_FINAL" || status=$?; fi
    exit $status' sh "${journeys[@]}" || status=$?
exit $status

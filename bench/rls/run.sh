#!/usr/bin/env bash
# What the revoked-session check costs each statement, on the embedded
# database and on a throw-away PostgreSQL cluster.
# Usage: bench/rls/run.sh   (needs the devstack's npm packages; PostgreSQL from Debian's package)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../../devstack"
npx tsx "$here/run.mts"
"$here/../../devstack/scripts/with-postgres.sh" sh -c "npx tsx '$here/run.mts' \"\$POSTGRES_URL\""

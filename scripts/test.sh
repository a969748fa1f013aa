#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
#   PYTHON=python3.12 scripts/test.sh [pytest args]   (or PYTHON=3.12)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
vpy=$("$here/scripts/setup.sh" "${PYTHON:-python3}" | tail -n 1)
cd "$here"
exec "$vpy" -m pytest "$@"

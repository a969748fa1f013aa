#!/usr/bin/env bash
# Sets everything up (a quick look when nothing changed since the last
# complete setup: setup.sh --quick) and runs the demo against the local
# stand-ins.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
vpy=$("$here/scripts/setup.sh" --quick "${PYTHON:-python3}" | tail -n 1)
cd "$here/examples"
exec "$vpy" demo.py

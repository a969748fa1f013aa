#!/usr/bin/env bash
# Sets everything up (a quick look when nothing changed since the last
# complete setup: setup.sh --quick), then runs the venv's python with the
# given arguments and the checkout on its import path (for standin/ and
# bench/), from any directory:
#   scripts/run.sh -m standin                 # the local test bed
#   scripts/run.sh bench/bench_wrappers.py    # a benchmark
#   PYTHON=3.12 scripts/run.sh ...            # another interpreter
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
vpy=$("$here/scripts/setup.sh" --quick "${PYTHON:-python3}" | tail -n 1)
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}"
exec "$vpy" "$@"

#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
#   PYTHON=python3.12 scripts/test.sh [pytest args]   (or PYTHON=3.12)
#
# The tests run side by side in several pytest processes (pytest-xdist):
# most of them wait on the programs and servers they start rather than use
# a core, so two processes a core keep the machine busy. KESTRIN_TEST_WORKERS
# sets how many (0 runs them all in this one process); pytest's own -n wins.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
vpy=$("$here/scripts/setup.sh" "${PYTHON:-python3}" | tail -n 1)
cd "$here"
workers=${KESTRIN_TEST_WORKERS:-}
if [ -z "$workers" ]; then
  cores=$(nproc 2>/dev/null || echo 2)
  workers=$(( cores * 2 ))
  # Each process holds a test bed of its own and starts interpreters that
  # may load torch: about 1.5 GB each at the most.
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  if [ -n "$avail_kb" ] && (( avail_kb / 1500000 < workers )); then workers=$(( avail_kb / 1500000 )); fi
  (( workers >= 1 )) || workers=1
fi
spread=()
for arg in "$@"; do
  case "$arg" in -n*|--numprocesses|--numprocesses=*|no:xdist) spread=(); workers=0; break ;; esac
done
if [ "$workers" != 0 ]; then
  # Tests that share a costly module fixture are marked with one group and
  # run in the same process.
  spread=(-n "$workers" --dist loadgroup)
fi
exec "$vpy" -m pytest "${spread[@]}" "$@"

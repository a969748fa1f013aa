#!/usr/bin/env bash
# Finds an interpreter and prints the path of its executable.
#   scripts/find-python.sh [python3 | python3.12 | 3.12 | /path/to/python]
# A version (3.12, or the command name python3.12) is looked for on PATH and
# then among pyenv's installed versions, so a pyenv shim that is not selected
# (it answers "command not found") does not hide an installed interpreter.
# Exits 1, saying why on standard error, when there is none.
set -euo pipefail
want=${1:-python3}

# The interpreter's own executable (through a shim) when it runs and, if a
# version was asked for, is that version (without site: not needed here,
# and a tenth of the time).
check() {
  "$1" -S -c 'import sys
want = sys.argv[1]
if want and "%d.%d" % sys.version_info[:2] != want:
    raise SystemExit(1)
print(sys.executable)' "$ver" 2>/dev/null
}

ver=""
case "$want" in
  */*)
    if check "$want"; then exit 0; fi
    echo "find-python: $want does not run" >&2
    exit 1 ;;
  [0-9]*) ver=$want; want=python$ver ;;
  python[0-9]*.[0-9]*) ver=${want#python} ;;
esac
if [ -n "$ver" ] && ! [[ $ver =~ ^[0-9]+\.[0-9]+$ ]]; then
  echo "find-python: '$1' is not a version like 3.12 nor an interpreter" >&2
  exit 1
fi

if p=$(command -v "$want" 2>/dev/null) && check "$p"; then exit 0; fi

if [ -n "$ver" ]; then
  root=""
  if command -v pyenv >/dev/null 2>&1; then root=$(pyenv root 2>/dev/null || true); fi
  [ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
  # The newest release of that version (3.12, 3.12.1, ...; not 3.13t builds).
  if [ -d "$root/versions" ]; then
    for d in $(ls "$root/versions" | grep -E "^${ver//./\\.}(\.[0-9]+)?$" | sort -rV); do
      if check "$root/versions/$d/bin/python$ver"; then exit 0; fi
    done
  fi
fi
echo "find-python: no working $want on PATH${ver:+ nor among the pyenv versions}" >&2
exit 1

#!/usr/bin/env bash
# Finds an interpreter and prints the path of its executable.
#   scripts/find-python.sh [--version] [python3 | python3.12 | 3.12 | /path/to/python]
# With --version it prints its version and the path, on one line.
# A version (3.12, or the command name python3.12) is looked for on PATH and
# then among pyenv's installed versions, so a pyenv shim that is not selected
# (it answers "command not found") does not hide an installed interpreter.
# Exits 1, saying why on standard error, when there is none.
set -euo pipefail
with_version=""
if [ "${1:-}" = --version ]; then with_version=1; shift; fi
want=${1:-python3}
here=$(cd "$(dirname "$0")/.." && pwd)

# The interpreter's own executable (through a shim) when it runs and, if a
# version was asked for, is that version (without site: not needed here,
# and a tenth of the time).
check() {
  local found
  found=$("$1" -S -c 'import sys
want = sys.argv[1]
if want and "%d.%d" % sys.version_info[:2] != want:
    raise SystemExit(1)
print("%d.%d" % sys.version_info[:2], sys.executable)' "$ver" 2>/dev/null) || return 1
  answer "$found"
  remember "$found"
}
answer() {
  if [ -n "$with_version" ]; then echo "$1"; else echo "${1#* }"; fi
}

# What a name resolved to is kept in the checkout (.found-python), with
# everything the resolution read: PATH, what the name is found as on it,
# and what pyenv's shims decide by (PYENV_VERSION, the nearest
# .python-version above the working directory, the global version file, the
# versions installed). A pyenv shim takes a tenth of a second to resolve;
# a run that finds the same inputs and the same interpreter file takes the
# answer kept. Paths are not kept: they are checked by running them.
cache="$here/.found-python"
key=""
make_key() {
  local root=${PYENV_ROOT:-$HOME/.pyenv} dir=${PYENV_DIR:-$PWD} local_file="" lines=() versions=()
  while :; do
    if [ -f "$dir/.python-version" ]; then local_file="$dir/.python-version"; break; fi
    [ -n "$dir" ] && [ "$dir" != / ] || break
    dir=${dir%/*}
  done
  [ -z "$local_file" ] || mapfile -t lines <"$local_file" 2>/dev/null || true
  local global=()
  [ ! -f "$root/version" ] || mapfile -t global <"$root/version" 2>/dev/null || true
  versions=("$root"/versions/*)
  key="$want|$PATH|$(command -v "$want" 2>/dev/null || true)|${PYENV_VERSION-unset}|$root|$local_file:${lines[*]}|${global[*]}|${versions[*]}"
  key=${key//[$'\t\n']/ }
}
# The interpreter file a path names, as its device, inode and times: a link
# turned to another file, or a file replaced or rewritten, shows.
status() {
  stat -L -c '%d:%i:%.9Y:%.9Z:%s' "$1" 2>/dev/null
}
# The kept answer for these inputs, if its interpreter is still the file it
# was.
recall() {
  local k v exe seen
  [ -f "$cache" ] || return 1
  while IFS=$'\t' read -r k v exe seen; do
    if [ "$k" = "$key" ] && [ -n "$seen" ] && [ -x "$exe" ] && [ "$(status "$exe")" = "$seen" ]; then
      answer "$v $exe"
      return 0
    fi
  done <"$cache"
  return 1
}
remember() {
  [ -n "$key" ] || return 0
  local v=${1%% *} exe=${1#* } others=() line tmp
  if [ -f "$cache" ]; then
    while IFS= read -r line; do
      [ "${line%%$'\t'*}" = "$key" ] || others+=("$line")
    done <"$cache"
  fi
  # The last few answers, so that switching between versions and back keeps
  # each.
  ((${#others[@]} <= 15)) || others=("${others[@]: -15}")
  # Kept where the checkout can be written; elsewhere simply not kept.
  tmp="$cache.$$"
  {
    {
      [ ${#others[@]} -eq 0 ] || printf '%s\n' "${others[@]}"
      printf '%s\t%s\t%s\t%s\n' "$key" "$v" "$exe" "$(status "$exe")"
    } >"$tmp" && mv -f "$tmp" "$cache"
  } 2>/dev/null || rm -f "$tmp" 2>/dev/null || true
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
make_key
if recall; then exit 0; fi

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

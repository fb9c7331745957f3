#!/usr/bin/env bash
# Sets one key of the settings file in place, as the programs read it: the
# first section of that name (in any case) gets the key; its first line of
# that key (in any case) is replaced, or the key is added at the end of the
# section; a missing section is added at the end. Line breaks (CR LF or LF),
# other lines, mode and owner stay as they were.
#   scripts/set-option.sh SECTION KEY VALUE [FILE]
# FILE defaults to PellomProfiles.dat of the settings folder ($PELLOM_WINDIR,
# else $XDG_CONFIG_HOME/pellom, else ~/.config/pellom).
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "Usage: $0 SECTION KEY VALUE [FILE]" >&2
  exit 2
fi
section=$1 key=$2 value=$3
bad() { echo "$0: $1" >&2; exit 2; }
case "$section$key$value" in *$'\n'* | *$'\r'*) bad "no line breaks in a section, key or value" ;; esac
case "$section" in '' | *']'*) bad "a section name is not empty and has no ']'" ;; esac
case "$key" in '' | *'='* | ';'* | '['*) bad "a key name is not empty, has no '=' and starts with neither ';' nor '['" ;; esac
if [ $# -eq 4 ]; then
  file=$4
else
  dir=${PELLOM_WINDIR:-}
  if [ -z "$dir" ]; then
    if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then dir=$XDG_CONFIG_HOME/pellom; else dir=$HOME/.config/pellom; fi
  fi
  mkdir -p "$dir"
  file=$dir/PellomProfiles.dat
fi
folder=$(dirname "$file")
# The programs' own lock, so no rewrite of theirs runs in between.
exec 9>>"$file.lock"
flock 9
tmp=$(mktemp "$folder/.$(basename "$file").XXXXXX")
trap 'rm -f "$tmp"' EXIT
if [ -e "$file" ]; then
  chmod --reference="$file" "$tmp"
  [ "$(id -u)" != 0 ] || chown --reference="$file" "$tmp"
  src=$file
else
  chmod 644 "$tmp"
  src=/dev/null
fi
LC_ALL=C awk -v sec="$section" -v key="$key" -v val="$value" '
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function put() { printf "%s=%s%s", key, val, eol; done = 1 }
BEGIN { eol = "\r\n"; lsec = tolower(sec); lkey = tolower(key) }
NR == 1 && !/\r$/ { eol = "\n" }
{
  line = $0; sub(/\r$/, "", line); t = trim(line)
  if (substr(t, 1, 1) == "[") {
    if (insec && !done) put()
    name = substr(t, 2); sub(/\].*$/, "", name); name = tolower(trim(name))
    insec = 0
    if (!seen && name == lsec) { insec = 1; seen = 1 }
  } else if (insec && !done && substr(t, 1, 1) != ";" && index(t, "=") > 1) {
    if (tolower(trim(substr(t, 1, index(t, "=") - 1))) == lkey) { put(); next }
  }
  printf "%s%s", line, eol
}
END {
  if (!done) {
    if (!seen) printf "[%s]%s", sec, eol
    put()
  }
}' "$src" > "$tmp"
mv -f "$tmp" "$file"
trap - EXIT

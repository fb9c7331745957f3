# Sourced by the scripts: ensure_packages KIND... installs the packages of
# scripts/packages.txt of those kinds that are missing, and nothing when
# none is. Without root it names what is missing and fails.
ensure_packages() {
  local list kinds="$*" missing=()
  list="$(dirname "${BASH_SOURCE[0]}")/packages.txt"
  local kind pkg cmd
  while read -r kind pkg cmd; do
    case "$kind" in ''|'#'*) continue ;; esac
    [[ " $kinds " == *" $kind "* ]] || continue
    # A third word names a command that, when present, stands for the package.
    if [ -n "$cmd" ] && command -v "$cmd" >/dev/null 2>&1; then
      continue
    fi
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
      missing+=("$pkg")
    fi
  done < "$list"
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}

# shellcheck shell=bash
# Installs the Debian packages named as arguments that are not installed yet;
# with --no-install-recommends first, without the packages they recommend.
# Sourced by the other scripts; needs root or sudo when something is missing.
ensure_packages() {
  local missing=() package options=()
  if [ "${1:-}" = --no-install-recommends ]; then
    options=("$1")
    shift
  fi
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then
      sudo=sudo
    else
      echo "Please install: ${missing[*]} (apt-get install -y ${options[*]} ${missing[*]})" >&2
      return 1
    fi
  fi
  echo "Installing ${missing[*]}"
  $sudo apt-get update -qq &&
    $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
}

# listed_packages FILE [without-recommends]: the package names in a list
# such as scripts/packages.txt, one a line. The names of a line that starts
# with "without-recommends:" are to be installed without the packages they
# recommend: they are listed only when asked for, and then only they.
listed_packages() {
  awk -v want="${2:-}" '{
    sub(/#.*/, "")
    kind = sub(/^[ \t]*without-recommends:/, "") ? "without-recommends" : ""
    if (kind != want) next
    for (i = 1; i <= NF; i++) print $i
  }' "$1"
}

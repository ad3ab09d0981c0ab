# shellcheck shell=bash
# Installs the Debian packages named as arguments that are not installed yet.
# Sourced by the other scripts; needs root or sudo when something is missing.
ensure_packages() {
  local missing=() package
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
      echo "Please install: ${missing[*]} (apt-get install -y ${missing[*]})" >&2
      return 1
    fi
  fi
  echo "Installing ${missing[*]}"
  $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# listed_packages FILE: the package names in a list such as
# scripts/packages.txt, one a line.
listed_packages() {
  awk '{ sub(/#.*/, ""); for (i = 1; i <= NF; i++) print $i }' "$1"
}

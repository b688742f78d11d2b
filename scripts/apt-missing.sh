# Sourced by the install scripts: apt_install_missing NAME PACKAGE... installs those of the
# Debian packages that are not installed yet (nothing, and no apt-get run, when all are);
# uses sudo when not root. NAME opens the line that says what is installed.
apt_install_missing() {
  local name="$1"
  shift
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done

  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi

  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

  echo "$name: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

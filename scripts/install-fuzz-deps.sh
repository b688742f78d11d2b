#!/usr/bin/env bash
# Installs what the fuzz targets need besides scripts/install-deps.sh: clang and its libFuzzer
# runtime (Debian's packages). Kept apart so that `make test` does not install a compiler.
# Skips what is present; uses sudo when not root.
set -euo pipefail

PKGS=(clang libclang-rt-dev)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-fuzz-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

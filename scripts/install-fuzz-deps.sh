#!/usr/bin/env bash
# Installs what the fuzz targets need besides scripts/install-deps.sh: clang and its libFuzzer
# runtime (Debian's packages). Kept apart so that `make test` does not install a compiler.
# Skips what is present; uses sudo when not root.
set -euo pipefail

PKGS=(clang libclang-rt-dev)

. "$(dirname "${BASH_SOURCE[0]}")/apt-missing.sh"
apt_install_missing install-fuzz-deps "${PKGS[@]}"

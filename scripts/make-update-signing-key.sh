#!/usr/bin/env bash
# Makes the key pair that release archives are signed with, or re-reads an existing one, and
# writes its public half into app/update_signing_key.cpp (compiled into the program).
#
#   scripts/make-update-signing-key.sh <private-key.pem>
#
# A missing <private-key.pem> is created (P-256, readable by its owner only). Keep it out of
# the repository: whoever holds it can sign what every installation will run.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <private-key.pem>" >&2
  exit 2
fi
key=$1
out="$(cd "$(dirname "$0")/.." && pwd)/app/update_signing_key.cpp"

if [ ! -e "$key" ]; then
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key")
  echo "made a new private key: $key"
fi

# The DER SubjectPublicKeyInfo ends with the uncompressed point 0x04 || x || y: keep x || y.
bytes=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 64 | od -An -v -tx1 |
  tr -s ' \n' ' ' | sed -e 's/^ //' -e 's/ $//' -e 's/\([0-9a-f][0-9a-f]\)/0x\1,/g')
count=$(wc -w <<<"$bytes")
if [ "$count" -ne 64 ]; then
  echo "$0: cannot read the public key of $key" >&2
  exit 1
fi

{
  echo "// Made by scripts/make-update-signing-key.sh; do not edit."
  echo "// The public key that release archives are signed for: x then y of a P-256 point."
  echo '#include "app/signature_verifier.h"'
  echo
  echo "extern const uint8_t UPDATE_SIGNING_PUBLIC_KEY[SIGNATURE_VERIFIER_KEY_SIZE] = {"
  xargs -n 8 <<<"$bytes" | sed 's/^/    /'
  echo "};"
} >"$out"
echo "wrote $out"

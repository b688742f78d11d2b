#!/usr/bin/env bash
# Signs a release archive for the updater: ECDSA P-256 over the archive's BLAKE3 digest, written
# as the 64 raw bytes r || s (each 32 bytes, big-endian) that the program expects.
#
#   scripts/sign-update.sh <private-key.pem> <Morvane.zip> [<signature file>]
#
# The signature goes to <Morvane.zip>.sig unless a file is named. Publish both beside the
# version file on the update host.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 <private-key.pem> <archive> [<signature file>]" >&2
  exit 2
fi
key=$1
archive=$2
sig=${3:-$archive.sig}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

b3sum --raw "$archive" >"$work/digest"
# pkeyutl signs its input as an already computed digest; the result is DER: SEQUENCE { r, s }.
openssl pkeyutl -sign -inkey "$key" -in "$work/digest" -out "$work/sig.der"

raw=""
while read -r hex; do
  hex=$(sed 's/^0*//' <<<"$hex")
  if [ ${#hex} -gt 64 ]; then
    echo "$0: unexpected signature value" >&2
    exit 1
  fi
  raw+=$(printf '%64s' "$hex" | tr ' ' 0)
done < <(openssl asn1parse -inform DER -in "$work/sig.der" | sed -n 's/.*INTEGER *:\([0-9A-Fa-f]*\)$/\1/p')
if [ ${#raw} -ne 128 ]; then
  echo "$0: cannot read the signature made by openssl" >&2
  exit 1
fi
xxd -r -p <<<"$raw" >"$sig"
echo "wrote $sig"

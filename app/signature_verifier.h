// Checks an update archive's signature: ECDSA on the curve P-256 (secp256r1) over the archive's
// 32-byte BLAKE3 digest.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t SIGNATURE_VERIFIER_KEY_SIZE = 64;        // x then y, 32 bytes each, big-endian
inline constexpr size_t SIGNATURE_VERIFIER_SIGNATURE_SIZE = 64;  // r then s, 32 bytes each, big-endian

// The public key that release archives are signed for (app/update_signing_key.cpp, made by
// scripts/make-update-signing-key.sh).
extern const uint8_t UPDATE_SIGNING_PUBLIC_KEY[SIGNATURE_VERIFIER_KEY_SIZE];

struct signature_verifier;

// Null when the key is not a point of the curve.
signature_verifier* signature_verifier_create(const uint8_t public_key[SIGNATURE_VERIFIER_KEY_SIZE],
                                              const uint8_t signature[SIGNATURE_VERIFIER_SIGNATURE_SIZE]);
void signature_verifier_update(signature_verifier* verifier, const void* data, size_t size);
// Null when the signature is valid for everything fed so far, else "EVP_PKEY_verify failed".
const char* signature_verifier_finish(signature_verifier* verifier);
void signature_verifier_free(signature_verifier* verifier);

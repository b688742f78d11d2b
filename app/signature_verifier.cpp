/*
 * Verifies a P-256 ECDSA signature over the BLAKE3 digest of data that is fed in pieces.
 * signature_verifier_create parses the raw public key and keeps a copy of the raw signature, and
 * signature_verifier_update hashes each piece. signature_verifier_finish takes the 32-byte digest,
 * converts the signature to DER and passes both to OpenSSL, which checks the digest as given.
 * signature_verifier_free releases the key and the state.
 */
#include "app/signature_verifier.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "blake3.h"

struct signature_verifier {
    blake3_hasher hasher;
    EVP_PKEY* key;
    uint8_t signature[SIGNATURE_VERIFIER_SIGNATURE_SIZE];
};

// SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING { 0x04 (uncompressed) ... } }.
static const uint8_t P256_SPKI_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                           0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                           0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Decoding checks that the point lies on the curve.
static EVP_PKEY* key_from_raw(const uint8_t raw[SIGNATURE_VERIFIER_KEY_SIZE]) {
    // The fixed prefix followed by the 64 raw key bytes makes one whole DER key for d2i_PUBKEY to
    // parse; the result is null when parsing fails.
    uint8_t der[sizeof P256_SPKI_PREFIX + SIGNATURE_VERIFIER_KEY_SIZE];
    memcpy(der, P256_SPKI_PREFIX, sizeof P256_SPKI_PREFIX);
    memcpy(der + sizeof P256_SPKI_PREFIX, raw, SIGNATURE_VERIFIER_KEY_SIZE);
    const unsigned char* p = der;
    return d2i_PUBKEY(nullptr, &p, (long)sizeof der);
}

signature_verifier* signature_verifier_create(const uint8_t public_key[SIGNATURE_VERIFIER_KEY_SIZE],
                                              const uint8_t signature[SIGNATURE_VERIFIER_SIGNATURE_SIZE]) {
    if (!public_key || !signature) return nullptr;
    EVP_PKEY* key = key_from_raw(public_key);
    if (!key) return nullptr;
    auto* verifier = new signature_verifier{};
    blake3_hasher_init(&verifier->hasher);
    verifier->key = key;
    memcpy(verifier->signature, signature, sizeof verifier->signature);
    return verifier;
}

void signature_verifier_update(signature_verifier* verifier, const void* data, size_t size) {
    if (verifier && size > 0) blake3_hasher_update(&verifier->hasher, data, size);
}

// The DER form (SEQUENCE of two INTEGERs) of a raw r || s signature; its length, 0 on failure.
static int signature_to_der(const uint8_t raw[SIGNATURE_VERIFIER_SIGNATURE_SIZE], unsigned char** der) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // Each half is a 32-byte big-endian integer. On success, ECDSA_SIG_set0 gives r and s to sig,
    // so afterwards only sig is freed.
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return 0;
    }
    // With *der null, i2d_ECDSA_SIG allocates the buffer itself; finish releases it with
    // OPENSSL_free.
    int len = i2d_ECDSA_SIG(sig, der);
    ECDSA_SIG_free(sig);
    return len > 0 ? len : 0;
}

const char* signature_verifier_finish(signature_verifier* verifier) {
    // This is static text, so the caller must not free the returned pointer.
    static const char failed[] = "EVP_PKEY_verify failed";
    if (!verifier) return failed;
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&verifier->hasher, digest, sizeof digest);
    unsigned char* der = nullptr;
    int der_len = signature_to_der(verifier->signature, &der);
    // A failed conversion skips the context, so ok stays false and the failure text is returned.
    EVP_PKEY_CTX* ctx = der_len > 0 ? EVP_PKEY_CTX_new(verifier->key, nullptr) : nullptr;
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der, (size_t)der_len, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok ? nullptr : failed;
}

void signature_verifier_free(signature_verifier* verifier) {
    if (!verifier) return;
    EVP_PKEY_free(verifier->key);
    delete verifier;
}

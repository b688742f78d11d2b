/*
 * Tests a verifier that takes a 64-byte public key and a 64-byte signature, is fed the signed data
 * in any number of pieces, and reports from signature_verifier_finish either nullptr for a match
 * or an error text. A key that is not on the curve makes creation fail. The last test generates a
 * P-256 key with openssl, signs archives with the release script, and checks that the updater's
 * verifier accepts them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/signature_verifier.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"
#include "tests/support/update_fixtures.h"

// Returns "no verifier" when creation fails, otherwise the text from finish, so nullptr means
// accepted; the verifier is freed on both paths that reach finish.
static const char* verify(const std::vector<uint8_t>& key, const std::string& signature,
                          const std::vector<std::string>& pieces) {
    signature_verifier* v = signature_verifier_create(key.data(), reinterpret_cast<const uint8_t*>(signature.data()));
    if (!v) return "no verifier";
    for (const std::string& piece : pieces) signature_verifier_update(v, piece.data(), piece.size());
    const char* result = signature_verifier_finish(v);
    signature_verifier_free(v);
    return result;
}

TEST(SignatureVerifier, AcceptsTheSignatureOfTheDataFedInAnyPiecesAndNothingElse) {
    test_signing_key signer, other;
    const std::string data(100000, 'z');
    const std::string sig = signer.sign(data);
    EXPECT_EQ(verify(signer.public_key(), sig, {data}), nullptr);
    // The splits at 1 and 4096 put piece boundaries inside the data; the result must match feeding
    // the data whole.
    EXPECT_EQ(verify(signer.public_key(), sig, {data.substr(0, 1), data.substr(1, 4095), data.substr(4096)}), nullptr);

    std::string changed = data;
    changed[5000] ^= 1;
    EXPECT_STREQ(verify(signer.public_key(), sig, {changed}), "EVP_PKEY_verify failed");
    // One extra byte after the signed data is enough to fail, so the verifier checks the whole
    // stream and not a prefix.
    EXPECT_STREQ(verify(signer.public_key(), sig, {data, "x"}), "EVP_PKEY_verify failed");
    EXPECT_STREQ(verify(other.public_key(), sig, {data}), "EVP_PKEY_verify failed");
    std::string flipped = sig;
    flipped[40] ^= 0x80;
    EXPECT_STREQ(verify(signer.public_key(), flipped, {data}), "EVP_PKEY_verify failed");
    EXPECT_STREQ(verify(signer.public_key(), std::string(64, '\0'), {data}), "EVP_PKEY_verify failed");
}

TEST(SignatureVerifier, RefusesAKeyThatIsNotAPointOfTheCurve) {
    test_signing_key signer;
    std::vector<uint8_t> key = signer.public_key();
    // Flipping the lowest bit of the key's last byte moves the point off the curve, so creation
    // refuses the key before any signature is checked.
    key[63] ^= 1;
    const std::string sig(64, '\1');
    EXPECT_EQ(signature_verifier_create(key.data(), reinterpret_cast<const uint8_t*>(sig.data())), nullptr);
    EXPECT_EQ(signature_verifier_create(nullptr, reinterpret_cast<const uint8_t*>(sig.data())), nullptr);
}

TEST(SignatureVerifier, TheBuiltInKeyIsAPointOfTheCurve) {
    const std::string sig(64, '\1');
    signature_verifier* v = signature_verifier_create(UPDATE_SIGNING_PUBLIC_KEY, reinterpret_cast<const uint8_t*>(sig.data()));
    EXPECT_NE(v, nullptr);
    signature_verifier_free(v);
}

// The release script's signatures verify with the key it was given.
TEST(SignatureVerifier, TheReleaseSigningScriptMakesSignaturesTheUpdaterAccepts) {
    temp_dir dir("sign_update_");
    const std::string key = (dir.path / "key.pem").string(), archive = (dir.path / "Morvane.zip").string();
    int status = -1;
    run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    const std::string spki = run_command("openssl pkey -in " + key + " -pubout -outform DER");
    ASSERT_GE(spki.size(), 64u);
    // A P-256 SubjectPublicKeyInfo in DER ends with the uncompressed point, so its last 64 bytes
    // are X then Y, the form the verifier takes.
    const std::vector<uint8_t> public_key(spki.end() - 64, spki.end());
    // Several archives: r or s with leading zero bytes must still come out as 32 bytes each.
    for (int i = 0; i < 8; i++) {
        const std::string data = "archive " + std::to_string(i) + std::string(1000 * i, 'a');
        std::ofstream(archive, std::ios::binary) << data;
        run_command("bash " MORVANE_SOURCE_DIR "/scripts/sign-update.sh " + key + " " + archive + " 2>&1", &status);
        ASSERT_EQ(status, 0);
        const std::string sig = read_file(archive + ".sig");
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_EQ(verify(public_key, sig, {data}), nullptr) << i;
        // The same signature must fail once a byte is appended, so the check above is not passing
        // for any input.
        EXPECT_NE(verify(public_key, sig, {data + "!"}), nullptr);
    }
}

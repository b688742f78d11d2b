// Update archives for tests: a P-256 signing key made at test time, signatures in the
// updater's form (r || s over the BLAKE3 digest) and zip archives built from a list of entries.
#pragma once
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "blake3.h"
#include "proto/ipc.pb.h"
#include "tests/support/temp_files.h"

struct test_signing_key {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    test_signing_key() { EXPECT_NE(key, nullptr); }
    ~test_signing_key() { EVP_PKEY_free(key); }
    test_signing_key(const test_signing_key&) = delete;
    test_signing_key& operator=(const test_signing_key&) = delete;

    // x || y, 32 bytes each.
    std::vector<uint8_t> public_key() const {
        uint8_t point[65];
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
        EXPECT_EQ(len, 65u);
        return std::vector<uint8_t>(point + 1, point + 65);
    }

    // The 64-byte signature r || s of data's BLAKE3 digest.
    std::string sign(const std::string& data) const {
        uint8_t digest[BLAKE3_OUT_LEN];
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, data.data(), data.size());
        blake3_hasher_finalize(&hasher, digest, sizeof digest);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        unsigned char der[128];
        size_t der_len = sizeof der;
        EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx, der, &der_len, digest, sizeof digest), 1);
        EVP_PKEY_CTX_free(ctx);
        const unsigned char* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der_len);
        uint8_t raw[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
        ECDSA_SIG_free(sig);
        return std::string(reinterpret_cast<char*>(raw), sizeof raw);
    }
};

struct zip_entry {
    std::string name;     // as stored; a name ending in "/" or "\" with no content is a folder entry
    std::string content;
    uint32_t unix_mode;   // 0: no Unix attributes stored
};

// The bytes of a zip archive holding the entries in order.
inline std::string make_zip(const std::vector<zip_entry>& entries) {
    temp_dir dir("make_zip_");
    const std::string path = (dir.path / "a.zip").string();
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(za, nullptr);
    for (const zip_entry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0) << e.name;
        if (e.unix_mode != 0)
            zip_file_set_external_attributes(za, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
    }
    if (entries.empty()) {
        zip_discard(za);
        // An empty archive: just the end-of-central-directory record.
        return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    EXPECT_EQ(zip_close(za), 0);
    return read_file(path);
}

// One updater report as clients hear it: state, percent, text.
using update_progress = std::tuple<uint32_t, uint32_t, std::string>;

inline update_progress update_progress_of(const morvane_ipc_message_t& msg) {
    const auto& u = msg.message.updater_state_changed;
    return {u.state, u.percent, u.text ? u.text : ""};
}

// The reports of an update that downloads, verifies and installs its archive, in order.
inline std::vector<update_progress> successful_update_progress() {
    const uint32_t UPDATING = MORVANE_UPDATER_STATE_UPDATING;
    return {{UPDATING, 0, ""},
            {UPDATING, 40, "download zip"},
            {UPDATING, 50, "download signature for zip"},
            {UPDATING, 60, "verify authenticity of zip"},
            {UPDATING, 70, "extract downloaded zip to temporary directory"},
            {UPDATING, 80, "backup existing files"},
            {UPDATING, 90, "move files from temporary directory"},
            {UPDATING, 100, "update successful"},
            {MORVANE_UPDATER_STATE_UPDATE_SUCCESS, 100, ""}};
}

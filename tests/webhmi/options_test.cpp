// Server options, MIME types and the temporary RSA key; the key is checked by
// an independent tool (openssl rsa -check) from a PEM built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "darTUsdk/dartusdk/dartu_mime.h"
#include "darTUsdk/dartusdk/dartu_options.h"
#include "darTUsdk/dartusdk/dartu_rsa.h"
#include "darTUsdk/dartusdk/dartu_sys.h"
#include "testsupport/shell.h"
#include "testsupport/temp_root.h"
#include "webhmi_fixture.h"

namespace {

class Options : public WebHmiTest {};

TEST_F(Options, DefaultsAndSetters) {
    const dartu_global_options_t* o = dartu_global_options();
    EXPECT_STREQ(o->prefix, "/darTU/");
    EXPECT_EQ(o->prefix_length, 7u);
    EXPECT_STREQ(o->web_root, "WEBROOT_NOT_SET");
    EXPECT_STREQ(o->default_documents, "index.htm");
    EXPECT_EQ(o->server_name, nullptr);
    EXPECT_EQ(o->server_level, kDartuLevelMultipoint);
    EXPECT_EQ(o->login_method, kDartuLoginForm);
    EXPECT_STREQ(o->realm, "darTU");
    EXPECT_EQ(o->http_port, 80u);
    EXPECT_EQ(o->https_port, 443u);
    EXPECT_EQ(o->request_max, 131072u);
    EXPECT_EQ(o->response_max, 8388608u);
    EXPECT_EQ(o->max_timeout, 60u);
    EXPECT_STREQ(o->server_banner, "DarTU SDK/0.9.0");
    EXPECT_EQ(o->session_limit, 4u);
    EXPECT_EQ(o->frame_limit, 16u);
    EXPECT_EQ(o->item_limit, 8192u);
    EXPECT_EQ(o->publish_queue_size, 4608u);
    EXPECT_EQ(o->auth_client_limit, 4u);
    EXPECT_EQ(o->rsa_modulus_length, 0u);

    // Setters may run any number of times (the sanitizer build sees leaks).
    for (int i = 0; i < 2; ++i) {
        dartu_options_set_server_name("darTU_server");
        dartu_options_set_web_root("/mnt/USB0/darTU/wwwroot", "index.htm;index.html");
        dartu_options_set_http_options(nullptr, 80);
        dartu_options_set_https_options(nullptr, 443, "/mnt/USB0/server.pem", nullptr);
    }
    EXPECT_STREQ(o->server_name, "darTU_server");
    EXPECT_EQ(o->server_name_length, 12u);
    EXPECT_STREQ(o->default_documents, "index.htm;index.html");
    EXPECT_STREQ(o->certificate_file, "/mnt/USB0/server.pem");
    dartu_options_set_server_name(nullptr);
    EXPECT_EQ(o->server_name_length, 0u);
}

TEST_F(Options, AuthenticationRealm) {
    struct Case {
        u32 method;
        const char* realm;
        const char* stored;
    } cases[] = {
        {kDartuLoginHttpDigest, nullptr, "darTU"},
        {kDartuLoginHttpBasic, nullptr, "darTU"},
        {kDartuLoginForm, nullptr, nullptr},
        {kDartuLoginNone, nullptr, nullptr},
        {kDartuLoginHttpDigest, "u5TAV", "u5TAV"},
        {kDartuLoginForm, "custom", "custom"},
    };
    for (const Case& c : cases) {
        dartu_options_set_auth_options(c.method, c.realm);
        EXPECT_EQ(dartu_global_options()->login_method, c.method);
        if (c.stored) {
            EXPECT_STREQ(dartu_global_options()->realm, c.stored);
        } else {
            EXPECT_EQ(dartu_global_options()->realm, nullptr);
        }
    }
    dartu_options_free();
    dartu_options_set_oem_variant(1);
    dartu_options_initialize();
    dartu_options_set_oem_variant(0);
    EXPECT_STREQ(dartu_global_options()->realm, "u5TAV");
}

TEST_F(Options, MimeTypesByExtensionWithoutLetterCase) {
    for (u32 i = 0; i < kDartuBuiltinMimeCount; ++i) {
        const dartu_mimetype& m = dartu_builtin_mimetypes[i];
        EXPECT_STREQ(dartu_engine_find_mimetype(m.extension), m.type) << m.extension;
        if (i > 0) {
            EXPECT_LT(dartu_util_compare_mimetype(&dartu_builtin_mimetypes[i - 1], &m), 0);
        }
    }
    EXPECT_STREQ(dartu_engine_find_mimetype("HTM"), "text/html");
    EXPECT_STREQ(dartu_engine_find_mimetype("Svg"), "image/svg+xml");
    EXPECT_EQ(dartu_engine_find_mimetype("json"), nullptr);
    EXPECT_EQ(dartu_engine_find_mimetype(""), nullptr);
}

// ---- An RSA private key in PEM, built by hand ---------------------------------
std::vector<u8> Unsigned(const mp_int* n) {
    std::vector<u8> b(mp_ubin_size(n));
    size_t written = 0;
    EXPECT_EQ(mp_to_ubin(n, b.data(), b.size(), &written), MP_OKAY);
    b.resize(written);
    return b;
}

void DerLength(std::vector<u8>& out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<u8>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<u8>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<u8>(n >> 8));
        out.push_back(static_cast<u8>(n));
    }
}

void DerInteger(std::vector<u8>& out, std::vector<u8> value) {
    if (value.empty() || (value[0] & 0x80)) value.insert(value.begin(), 0);
    out.push_back(0x02);
    DerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

std::string Pem(const std::vector<u8>& der) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
        u32 v = static_cast<u32>(der[i]) << 16;
        if (i + 1 < der.size()) v |= static_cast<u32>(der[i + 1]) << 8;
        if (i + 2 < der.size()) v |= der[i + 2];
        b64 += a[(v >> 18) & 63];
        b64 += a[(v >> 12) & 63];
        b64 += i + 1 < der.size() ? a[(v >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? a[v & 63] : '=';
    }
    std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END RSA PRIVATE KEY-----\n";
}

TEST_F(Options, TemporaryRsaKeyPassesAnIndependentCheck) {
    ASSERT_EQ(dartu_options_generate_temporary_rsa(1024, 65537), 0);
    const dartu_global_options_t* o = dartu_global_options();
    ASSERT_EQ(o->rsa_modulus_length, 128u);
    EXPECT_GE(o->rsa_modulus[0], 0x80);
    ASSERT_EQ(o->rsa_exponent_length, 3u);
    EXPECT_EQ(std::vector<u8>(o->rsa_exponent, o->rsa_exponent + 3), (std::vector<u8>{0x01, 0x00, 0x01}));
    EXPECT_EQ(o->rsa_exponent, o->rsa_modulus + 128);

    const dartu_rsa_key* k = o->rsa_key;
    ASSERT_NE(k, nullptr);
    std::vector<u8> body;
    DerInteger(body, {0});
    for (const mp_int* n : {&k->N, &k->e, &k->d, &k->p, &k->q, &k->dP, &k->dQ, &k->qP}) DerInteger(body, Unsigned(n));
    std::vector<u8> der{0x30};
    DerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());

    TempRoot root;
    std::string path = root.Path("/dev/shm/key.pem");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(Pem(der).c_str(), f);
    std::fclose(f);

    int status = -1;
    std::string check = Shell("openssl rsa -check -noout -in " + path, &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;

    std::string modulus = Shell("openssl rsa -noout -modulus -in " + path, &status);
    ASSERT_EQ(status, 0) << modulus;
    std::string hex;
    char digits[3];
    for (u32 i = 0; i < o->rsa_modulus_length; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", o->rsa_modulus[i]);
        hex += digits;
    }
    EXPECT_EQ(modulus, "Modulus=" + hex + "\n");

    // A new key replaces the old one.
    std::vector<u8> first(o->rsa_modulus, o->rsa_modulus + 128);
    ASSERT_EQ(dartu_options_generate_temporary_rsa(1024, 65537), 0);
    EXPECT_NE(std::vector<u8>(o->rsa_modulus, o->rsa_modulus + 128), first);
}

TEST_F(Options, FailedKeyGenerationLeavesNoPublicKey) {
    ASSERT_EQ(dartu_options_generate_temporary_rsa(1024, 65537), 0);
    EXPECT_EQ(dartu_options_generate_temporary_rsa(512, 65537), -1);
    const dartu_global_options_t* o = dartu_global_options();
    EXPECT_EQ(o->public_key_block, nullptr);
    EXPECT_EQ(o->rsa_modulus, nullptr);
    EXPECT_EQ(o->rsa_modulus_length, 0u);
    EXPECT_EQ(o->rsa_key, nullptr);
    EXPECT_EQ(dartu_options_generate_temporary_rsa(1024, 65536), -1);  // even exponent

    // No random data: no key is made from whatever the buffers held.
    TempRoot root;
    std::string empty = root.Path("/dev/shm/empty");
    FILE* f = std::fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    dartu_sys_set_random_device(empty.c_str());
    EXPECT_EQ(dartu_options_generate_temporary_rsa(1024, 65537), -1);
    dartu_sys_set_random_device(nullptr);
    EXPECT_EQ(o->public_key_block, nullptr);
    EXPECT_EQ(o->rsa_key, nullptr);
    EXPECT_EQ(CountLogged("Cannot fetch random data from /dev/urandom"), 1);
}

}  // namespace

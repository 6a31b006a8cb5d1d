// The seeder's built-in RSA public key: every seeded secret is wrapped with
// it and every seeded account carries it as its public key. The matching
// private key is tests/keys/development-seed-private-key.pem, published with
// the source, so data sealed with this key is readable by anyone: it is for
// fake development data only. A team seeding a shared database supplies its
// own key through QUORVEL_SEED_PUBLIC_KEY.
#pragma once

#include <string_view>

namespace Config {

// SubjectPublicKeyInfo PEM of an RSA 2048-bit key; 450 characters, with no
// newline after the END line.
inline constexpr std::string_view BuiltinPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAuTvcM1017Lmfub1a8odn\n"
    "sybVF8wj3p/mKOnm746tW8erSkNdLcc6G6Wq0FtQl+3OHXuda4zKjKxT64hbeIiP\n"
    "IyFI8HMfcNs1UH3ykTZveMNMCeCPs1/5kZIKe3lwo7sHoX9mu1bv003aJeUzalNP\n"
    "2HIDVSC4SD8QvrrpcgLELNljf2fdV6c8Q62A6tlThmvhEfA7WrgicoKkW4SuQ1vn\n"
    "j9IyAmsrLKqmqu7JHwcszExIjrSko3Vsxp+BSXSCWxaKAeN5tRrBMvrS/M2/oZfJ\n"
    "4EsYVyEhHkDSeCnKXKcM7f9b82und/Fhxzm3+b+VssagbEqviVReYGS3JQIO04vL\n"
    "MwIDAQAB\n"
    "-----END PUBLIC KEY-----";

static_assert(BuiltinPublicKey.size() == 450);

}  // namespace Config

// The client-side encryption the seeder reproduces so that seeded records are
// readable by a client: random AES keys, AES-CBC with PKCS#7 padding, and
// RSA-OAEP (SHA-256) to one RSA public key. Every function returns an error
// value beside its result and never stops the process; the seeder decides
// that a failure is fatal.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Config/BuiltinSeedKey.hpp"
#include "Platform/Error.hpp"
#include "Seeder/OpenSsl.hpp"

namespace Seeder {

// A symmetric key as the clients make them. Only Key is ever stored (wrapped);
// Iv travels at the head of every ciphertext made under the key.
struct AesKey {
  std::string Key;  // 32 bytes from GenerateAesKey
  std::string Iv;   // 16 bytes

  // Iv followed by the AES-CBC encryption of the PKCS#7-padded plaintext, so
  // 16 + 16 * (n / 16 + 1) bytes for n bytes of plaintext. Every call starts
  // from the same Iv: equal plaintexts under one key give equal outputs.
  // Key may be 16, 24 or 32 bytes (AES-128/192/256); any other length, or an
  // Iv that is not 16 bytes, is an error with an empty result.
  [[nodiscard]] std::pair<std::string, Platform::Error> AesEncrypt(
      std::string_view plaintext) const;
};

// Appends n bytes of value n, 1 <= n <= blocklen, so that the length becomes a
// multiple of blocklen; aligned data gains a whole block. A blocklen below 1
// is the error "invalid blocklen %d". A blocklen above 255 cannot be encoded
// in one pad byte and is an error too.
[[nodiscard]] std::pair<std::string, Platform::Error> pkcs7Padding(std::string_view data,
                                                                   int blocklen);

// Reads P (64 bytes), S (64 bytes) and Iv (16 bytes), in that order, from the
// OS random source, and derives Key = DeriveAesKey(P, S). P and S are wiped
// before returning. Errors are the random source's.
[[nodiscard]] std::pair<AesKey, Platform::Error> GenerateAesKey();

// The clients' key derivation: PBKDF2 with password p, an empty salt, 1000
// iterations and 32 bytes of output, whose PRF is HMAC keyed with p over the
// hash G(x) = HMAC-SHA-256(key s, x) (block 64 bytes, output 32). p must be
// exactly one block (64 bytes) so it serves as the HMAC key unhashed; any
// other length is an error. Exposed so the construction can be checked
// against known answers.
[[nodiscard]] std::pair<std::string, Platform::Error> DeriveAesKey(std::string_view p,
                                                                   std::string_view s);

using PublicKey = OpenSsl::Pkey;

// Parses the first PEM block of `pem`; text before it is ignored. The block
// must be labelled "PUBLIC KEY" and hold exactly one DER SubjectPublicKeyInfo
// of an RSA key with a modulus of at least 2048 bits. Errors: no PEM block at
// all, a different label (PKCS#1 "RSA PUBLIC KEY" included), the parser's
// message for bad DER, "Invalid decodedPublicKey" for a key that is not RSA,
// and a key that is too small (a team may supply its own).
[[nodiscard]] std::pair<PublicKey, Platform::Error> GetPubKey(
    std::string_view pem = Config::BuiltinPublicKey);

// RSA-OAEP with SHA-256 as hash and MGF1 hash and an empty label; the output
// is as long as the modulus (256 bytes for 2048 bits). A message longer than
// the key allows (190 bytes for 2048 bits), a null or non-RSA key, or a
// failing random source is an error with an empty result.
[[nodiscard]] std::pair<std::string, Platform::Error> EncryptWithPublicKey(std::string_view msg,
                                                                           EVP_PKEY* pub);

}  // namespace Seeder

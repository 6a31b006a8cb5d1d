// Owning handles of the OpenSSL objects the crypto checks make.
#pragma once

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace TestSupport {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The bytes of `s` as OpenSSL takes them.
inline const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace TestSupport

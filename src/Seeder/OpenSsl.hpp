// OpenSSL objects owned the RAII way: a unique_ptr that frees with the
// object's own free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>

namespace Seeder::OpenSsl {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// OPENSSL_free is a macro: wrap it so it can be a deleter too.
inline void freeBytes(void* p) {
  OPENSSL_free(p);
}

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using Bio = Owned<BIO, BIO_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Mac = Owned<EVP_MAC, EVP_MAC_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using EncoderCtx = Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
template <class T>
using Bytes = Owned<T, freeBytes>;

}  // namespace Seeder::OpenSsl

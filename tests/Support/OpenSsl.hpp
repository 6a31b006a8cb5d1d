// What the crypto checks need of OpenSSL beyond the seeder's own handles.
#pragma once

#include <string_view>

#include "Seeder/OpenSsl.hpp"

namespace TestSupport {

using Seeder::OpenSsl::Bio;
using Seeder::OpenSsl::CipherCtx;
using Seeder::OpenSsl::EncoderCtx;
using Seeder::OpenSsl::Pkey;
using Seeder::OpenSsl::PkeyCtx;

// The bytes of `s` as OpenSSL takes them.
inline const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace TestSupport

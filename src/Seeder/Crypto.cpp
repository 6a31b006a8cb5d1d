/*
 * Makes AES keys, encrypts text with them in CBC mode, and encrypts short messages for the holder
 * of an RSA key. GenerateAesKey draws random input, DeriveAesKey stretches it into 32 key bytes,
 * and the resulting AesKey pads a text and encrypts it behind its IV. On the RSA side, GetPubKey
 * turns PEM text into a checked key and EncryptWithPublicKey applies OAEP with it. Failures come
 * back as the Error half of the returned pair, next to an empty value. OpenSSL's error queue
 * belongs to the thread, so both RSA functions empty it on entry to keep earlier failures out of
 * their messages.
 */
#include "Seeder/Crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "Platform/Uuid.hpp"
#include "Seeder/OpenSsl.hpp"

namespace Seeder {

namespace {

constexpr std::size_t kBlock = 64;   // block size of G
constexpr std::size_t kDigest = 32;  // output size of G
constexpr int kIterations = 1000;
constexpr int kMinRsaBits = 2048;

// Zeroes a buffer when it goes out of scope, on every return path.
template <std::size_t N>
struct SecretBytes {
  std::array<unsigned char, N> Bytes{};
  SecretBytes() = default;
  // Not copyable, so duplicating a secret takes a visible assignment of Bytes into another
  // SecretBytes, which wipes its own copy.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(Bytes.data(), N); }
  unsigned char* data() { return Bytes.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(Bytes.data()), N}; }
};

// The oldest queued OpenSSL error as text, behind `context`; the queue is
// emptied so a later failure does not report this one.
Platform::Error opensslError(std::string_view context) {
  std::string message(context);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  return Platform::Error(std::move(message));
}

// Never null, so an empty input is not handed to C code as a null pointer.
const unsigned char* bytes(std::string_view s) {
  static constexpr unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// G(x) = HMAC-SHA-256 keyed with S. The keyed state is set up once and
// copied for each input, which saves a digest fetch per call.
class KeyedHash {
 public:
  // Has to succeed before Compute is called, because Compute duplicates the context stored here.
  Platform::Error Init(std::string_view key) {
    OpenSsl::Mac mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) return opensslError("crypto/hmac: fetch HMAC");
    keyed_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!keyed_) return opensslError("crypto/hmac: new context");
    // The parameter constructor takes a non-const char pointer, so a string literal will not do;
    // length 0 makes it measure the string itself.
    static char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // The pointer from bytes() matters for an empty key: EVP_MAC_init takes a null key to mean
    // that none was given.
    if (EVP_MAC_init(keyed_.get(), bytes(key), key.size(), params) != 1)
      return opensslError("crypto/hmac: init");
    return {};
  }

  // G(a || b) into out[0..32).
  Platform::Error Compute(std::string_view a, std::string_view b, unsigned char* out) {
    // `keyed_` itself is not fed any data, so each duplicate starts from the state right after
    // keying.
    OpenSsl::MacCtx ctx(EVP_MAC_CTX_dup(keyed_.get()));
    if (!ctx) return opensslError("crypto/hmac: copy context");
    if (EVP_MAC_update(ctx.get(), bytes(a), a.size()) != 1 ||
        EVP_MAC_update(ctx.get(), bytes(b), b.size()) != 1)
      return opensslError("crypto/hmac: update");
    std::size_t written = 0;
    if (EVP_MAC_final(ctx.get(), out, &written, kDigest) != 1 || written != kDigest)
      return opensslError("crypto/hmac: finish");
    return {};
  }

 private:
  OpenSsl::MacCtx keyed_;
};

// The size is in bytes, so 32 selects AES-256. The ciphers are OpenSSL's own static objects and
// must not be freed.
const EVP_CIPHER* cbcCipher(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace

std::pair<std::string, Platform::Error> pkcs7Padding(std::string_view data, int blocklen) {
  // Checked before the cast to size_t, which would turn a negative length into a huge one.
  if (blocklen < 1)
    return {std::string(), Platform::Error("invalid blocklen " + std::to_string(blocklen))};
  if (blocklen > 255)  // the pad length must fit in one byte
    return {std::string(), Platform::Error("invalid blocklen " + std::to_string(blocklen))};
  auto block = static_cast<std::size_t>(blocklen);
  // n runs from 1 to the block length and is also the value of each pad byte. With blocks of 16,
  // 13 bytes of data get three bytes of 3, and 16 bytes get a whole block of 16s, so the last byte
  // tells a reader how much to remove.
  std::size_t n = block - data.size() % block;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n, static_cast<char>(n));
  return {std::move(out), {}};
}

// PBKDF2 for one output block, with HMAC built by hand on top of G in place of a plain hash. `s`
// enters as the key of G and `p` as the password; no salt precedes the block index. The 32-byte
// result selects AES-256 in AesEncrypt.
std::pair<std::string, Platform::Error> DeriveAesKey(std::string_view p, std::string_view s) {
  // HMAC would zero-pad a shorter key and hash a longer one. Insisting on exactly one block makes
  // both steps unnecessary.
  if (p.size() != kBlock)
    return {std::string(), Platform::Error("pbkdf2: password must be one 64-byte block")};
  KeyedHash g;
  if (auto err = g.Init(s)) return {std::string(), err};

  SecretBytes<kBlock> innerPad, outerPad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    innerPad.Bytes[i] = static_cast<unsigned char>(p[i]) ^ 0x36;
    outerPad.Bytes[i] = static_cast<unsigned char>(p[i]) ^ 0x5c;
  }
  SecretBytes<kDigest> u, inner, sum;
  // PRF(P, m) = G((P ^ opad) || G((P ^ ipad) || m)); the first m is the
  // big-endian block index 1.
  auto prf = [&](std::string_view message) -> Platform::Error {
    // `inner` is scratch space that every call overwrites, and the result is left in `u`, where
    // the loop below picks it up.
    if (auto err = g.Compute(innerPad.view(), message, inner.data())) return err;
    return g.Compute(outerPad.view(), inner.view(), u.data());
  };
  static constexpr char kFirstBlock[] = {0, 0, 0, 1};
  if (auto err = prf(std::string_view(kFirstBlock, sizeof kFirstBlock)))
    return {std::string(), err};
  // The sum starts as U1. The loop then computes U2 = PRF(P, U1), U3 = PRF(P, U2) and so on up to
  // U1000, and XORs each into it. Changing the count changes every derived key.
  sum.Bytes = u.Bytes;
  for (int i = 2; i <= kIterations; ++i) {
    SecretBytes<kDigest> previous;
    previous.Bytes = u.Bytes;
    if (auto err = prf(previous.view())) return {std::string(), err};
    for (std::size_t k = 0; k < kDigest; ++k) sum.Bytes[k] ^= u.Bytes[k];
  }
  return {std::string(sum.view()), {}};
}

std::pair<AesKey, Platform::Error> GenerateAesKey() {
  SecretBytes<kBlock> p, s;
  // A plain array is enough here: the IV is no secret, since AesEncrypt writes it unencrypted in
  // front of the ciphertext.
  std::array<unsigned char, 16> iv{};
  if (auto err = Platform::RandomBytes(p.data(), kBlock)) return {AesKey{}, err};
  if (auto err = Platform::RandomBytes(s.data(), kBlock)) return {AesKey{}, err};
  if (auto err = Platform::RandomBytes(iv.data(), iv.size())) return {AesKey{}, err};
  auto [key, err] = DeriveAesKey(p.view(), s.view());
  if (err) return {AesKey{}, err};
  return {AesKey{std::move(key), std::string(reinterpret_cast<const char*>(iv.data()), iv.size())},
          {}};
}

// Returns the IV followed by the ciphertext. A text of 20 bytes is padded to 32 and gives 48
// bytes; an empty text gives 32, the IV and one block of padding.
std::pair<std::string, Platform::Error> AesKey::AesEncrypt(std::string_view plaintext) const {
  auto [padded, padErr] = pkcs7Padding(plaintext, 16);
  if (padErr) return {std::string(), padErr};
  // EVP_EncryptInit_ex takes key and IV as bare pointers without lengths, so both sizes must be
  // checked before it, or it could read past the end of a short string.
  const EVP_CIPHER* cipher = cbcCipher(Key.size());
  if (cipher == nullptr)
    return {std::string(),
            Platform::Error("crypto/aes: invalid key size " + std::to_string(Key.size()))};
  if (Iv.size() != 16)
    return {std::string(), Platform::Error("crypto/cipher: IV length must equal block size")};

  OpenSsl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {std::string(), opensslError("crypto/aes: new context")};
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(Key), bytes(Iv)) != 1)
    return {std::string(), opensslError("crypto/aes: init")};
  // The text is padded already, so EVP must not add a block of its own.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  std::string out(Iv.size() + padded.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + Iv.size();
  std::memcpy(out.data(), Iv.data(), Iv.size());
  // EVP takes int lengths: feed large texts in block-aligned pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < padded.size()) {
    std::size_t piece = std::min(kChunk, padded.size() - done);
    int written = 0;
    // The padded text is a whole number of blocks and 1 << 30 is divisible by 16, so every piece
    // is too. EVP then holds nothing back and has to write exactly as many bytes as it was given.
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &written,
                          bytes(std::string_view(padded).substr(done)),
                          static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece)
      return {std::string(), opensslError("crypto/aes: encrypt")};
    done += piece;
  }
  int tail = 0;
  // With padding off and no partial block pending there is nothing left to write, so a non-zero
  // tail counts as an error.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &tail) != 1 || tail != 0)
    return {std::string(), opensslError("crypto/aes: finish")};
  return {std::move(out), {}};
}

// Accepts an RSA key of at least 2048 bits in a "PUBLIC KEY" block. Just the first PEM block is
// read; what follows it in the text is not looked at.
std::pair<PublicKey, Platform::Error> GetPubKey(std::string_view pem) {
  ERR_clear_error();
  // The BIO takes an int length and treats a negative one as a request to use strlen, so the size
  // is checked before the cast.
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return {nullptr, Platform::Error("public key PEM text is too large")};
  OpenSsl::Bio bio(BIO_new_mem_buf(bytes(pem), static_cast<int>(pem.size())));
  if (!bio) return {nullptr, opensslError("public key: memory BIO")};

  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
  // The buffers get owners before the result is looked at, so the early returns below need no
  // cleanup of their own.
  OpenSsl::Bytes<char> name(rawName), header(rawHeader);
  OpenSsl::Bytes<unsigned char> data(rawData);
  if (read != 1) {
    // Peeking leaves the queue intact, so opensslError can still report the cause when it is not a
    // missing start line.
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return {nullptr, Platform::Error("public key: no PEM block found")};
    }
    return {nullptr, opensslError("public key: unreadable PEM block")};
  }
  if (std::strcmp(name.get(), "PUBLIC KEY") != 0)
    return {nullptr, Platform::Error(std::string("public key: PEM block is \"") + name.get() +
                                     "\", want \"PUBLIC KEY\"")};

  const unsigned char* cursor = data.get();
  PublicKey key(d2i_PUBKEY(nullptr, &cursor, length));
  if (!key) return {nullptr, opensslError("x509: failed to parse public key")};
  // d2i_PUBKEY moves `cursor` behind the bytes it used. Stopping short of the end means that the
  // block holds more than one key structure.
  if (cursor != data.get() + length)
    return {nullptr, Platform::Error("x509: trailing data after ASN.1 of public-key")};
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return {nullptr, Platform::Error("Invalid decodedPublicKey")};
  int bits = EVP_PKEY_get_bits(key.get());
  if (bits < kMinRsaBits)
    return {nullptr,
            Platform::Error("public key: RSA modulus of " + std::to_string(bits) +
                            " bits, at least " + std::to_string(kMinRsaBits) + " required")};
  return {std::move(key), Platform::Error{}};
}

// `pub` is borrowed and stays with the caller. OAEP mixes in fresh randomness, so the same message
// encrypts differently each time.
std::pair<std::string, Platform::Error> EncryptWithPublicKey(std::string_view msg, EVP_PKEY* pub) {
  ERR_clear_error();
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
    return {std::string(), Platform::Error("crypto/rsa: not an RSA public key")};
  int size = EVP_PKEY_get_size(pub);
  // OAEP carries at most k - 2 * hLen - 2 message bytes.
  if (size <= 2 * static_cast<int>(kDigest) + 2 ||
      msg.size() > static_cast<std::size_t>(size) - 2 * kDigest - 2)
    return {std::string(), Platform::Error("crypto/rsa: message too long for RSA key size")};

  OpenSsl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  if (!ctx) return {std::string(), opensslError("crypto/rsa: new context")};
  // The init call comes first because the setters act on an operation that is already set up.
  // SHA-256 serves both OAEP and its mask function, and the decrypting side must choose the same
  // pair.
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
    return {std::string(), opensslError("crypto/rsa: set up OAEP")};

  std::size_t outLength = 0;
  // With a null output this call encrypts nothing and reports the largest size needed. The second
  // call takes that as the buffer's capacity and replaces it with the length written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, bytes(msg), msg.size()) != 1)
    return {std::string(), opensslError("crypto/rsa: encrypt")};
  std::string out(outLength, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength,
                       bytes(msg), msg.size()) != 1)
    return {std::string(), opensslError("crypto/rsa: encrypt")};
  out.resize(outLength);
  return {std::move(out), {}};
}

}  // namespace Seeder

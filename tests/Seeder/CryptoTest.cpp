// The seeder's encryption is checked from the reading side: whatever it
// writes must open with stock OpenSSL decryption and the shipped development
// private key, the way a client would open it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Seeder/Crypto.hpp"
#include "Support/OpenSsl.hpp"

namespace {

using ::testing::HasSubstr;

using TestSupport::Bio;
using TestSupport::CipherCtx;
using TestSupport::EncoderCtx;
using TestSupport::Pkey;
using TestSupport::PkeyCtx;
using TestSupport::u8;

// Takes two hex digits per byte, so "2b7e" gives the bytes 0x2b and 0x7e. The bound i + 1 < size
// keeps each pair inside the view; a leftover last digit of an odd-length text is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not shift to a negative index into
  // the digit table: 0xa0 gives index 10 and then 0, written "a0".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied here,
// before the caller's Bio goes out of scope and frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// AES-CBC decryption without EVP's unpadding, then a strict PKCS#7 check, so
// a wrong pad byte count shows as a failure instead of being absorbed.
std::string aesDecryptAndUnpad(std::string_view key, std::string_view iv,
                               std::string_view ciphertext) {
  // Any length other than 16 or 24 falls through to AES-256, so callers must pass a key of a real
  // AES size; a shorter one would be read past its end.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, u8(key), u8(iv)), 1);
  // With unpadding off, the final call strips nothing and only checks that the input was a whole
  // number of blocks. The pad bytes stay in the output for the checks below.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block of room beyond the ciphertext is what EVP_DecryptUpdate may need in general; the
  // true length is set from n + tail afterwards.
  std::string out(ciphertext.size() + 16, '\0');
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              u8(ciphertext), static_cast<int>(ciphertext.size())),
            1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail),
            1);
  out.resize(static_cast<std::size_t>(n + tail));
  if (out.empty()) {
    ADD_FAILURE() << "no plaintext block";
    return {};
  }
  auto pad = static_cast<unsigned char>(out.back());
  // The range check comes before the subtraction below, which would wrap around if the pad were
  // larger than the output. Reading the byte as unsigned keeps values from 0x80 up from looking
  // negative.
  if (pad < 1 || pad > 16 || pad > out.size()) {
    ADD_FAILURE() << "bad pad length " << int(pad);
    return {};
  }
  // Every pad byte must hold the pad length, not just the last one: a 12-byte text ends in four
  // bytes of 0x04.
  for (std::size_t i = out.size() - pad; i < out.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char>(out[i]), pad) << "pad byte " << i;
  out.resize(out.size() - pad);
  return out;
}

Pkey loadShippedPrivateKey() {
  // The path is built from this source file's location at compile time, two levels up and into
  // keys, so the test needs the source tree still in place when it runs.
  auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "keys" /
              "development-seed-private-key.pem";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  // The memory BIO reads straight from the string without copying it, so pem has to outlive bio.
  // An unreadable file leaves the text empty, the PEM read then returns null, and the caller gets
  // an empty Pkey, which is why callers assert on it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(key) << "cannot read " << path;
  return key;
}

std::string rsaOaepDecrypt(EVP_PKEY* priv, std::string_view ciphertext) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  // OAEP uses a digest for the label and another for its mask function. Both must be the ones used
  // when encrypting, or decryption fails even with the right key.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  std::string out(512, '\0');
  // In and out value: it goes in as the buffer's capacity and comes back as the message length.
  // The 512 bytes are more than the 256 a 2048-bit key can need.
  std::size_t size = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       u8(ciphertext), ciphertext.size()) != 1) {
    ADD_FAILURE() << "RSA-OAEP-SHA-256 decryption failed";
    return {};
  }
  out.resize(size);
  return out;
}

// SubjectPublicKeyInfo PEM ("PUBLIC KEY") or PKCS#1 PEM ("RSA PUBLIC KEY").
std::string publicPem(EVP_PKEY* key, bool pkcs1 = false) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (pkcs1) {
    // For an RSA key the "type-specific" structure is PKCS#1, which gives the "RSA PUBLIC KEY"
    // label; the other branch writes the general SubjectPublicKeyInfo form.
    EncoderCtx enc(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
    EXPECT_EQ(OSSL_ENCODER_to_bio(enc.get(), bio.get()), 1);
  } else {
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  }
  return bioText(bio.get());
}

std::string publicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself and leaves it to the caller,
  // hence the copy followed by OPENSSL_free.
  int size = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// A PEM block of the given label around arbitrary bytes.
std::string pemBlock(std::string_view label, std::string_view der) {
  // PEM_write_bio only encodes the bytes as base64 between the label lines and never parses them,
  // so a label can be paired with content that does not belong to it.
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_GT(PEM_write_bio(bio.get(), std::string(label).c_str(), "", u8(der),
                          static_cast<long>(der.size())),
            0);
  return bioText(bio.get());
}

// A key of a type EVP_PKEY_Q_keygen does not know, with default parameters.
Pkey generate(const char* type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The steps run in order and stop at the first failure. The key then stays null and an empty
  // Pkey is returned after the failure is recorded, so callers still assert on the result.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1)
    ADD_FAILURE() << "cannot generate a " << type << " key";
  return Pkey(key);
}

// Builds a repeatable key of any requested length, including lengths AES refuses: the bytes count
// up from 0xa0, and the IV is always 16 bytes.
Seeder::AesKey fixedKey(std::size_t keySize) {
  Seeder::AesKey key;
  for (std::size_t i = 0; i < keySize; ++i) key.Key.push_back(static_cast<char>(0xa0 + i));
  key.Iv = fromHex("009e604a6e419cd6a010ed980eea3d8a");
  return key;
}

TEST(Pkcs7Padding, PadsToTheNextWholeBlock) {
  struct Case {
    std::size_t size;
    std::size_t padded;
  };
  // Padding is added even when the input already fills its blocks: 16 bytes grow to 32, and an
  // empty input becomes 16 bytes of 0x10. Without that, a reader could not tell padding from data.
  for (auto [size, padded] : std::vector<Case>{{0, 16}, {12, 16}, {15, 16}, {16, 32}, {17, 32}}) {
    std::string data(size, 'x');
    auto [out, err] = Seeder::pkcs7Padding(data, 16);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(out.size(), padded) << "input of " << size;
    EXPECT_EQ(out.substr(0, size), data);
    std::size_t added = padded - size;
    EXPECT_EQ(out.substr(size), std::string(added, static_cast<char>(added)))
        << "input of " << size;
  }
}

TEST(Pkcs7Padding, RefusesBlockLengthsOutsideOneToTwoHundredFiftyFive) {
  for (int blocklen : {0, -1, 256}) {
    auto [out, err] = Seeder::pkcs7Padding("abc", blocklen);
    EXPECT_EQ(err.message(), "invalid blocklen " + std::to_string(blocklen));
    EXPECT_TRUE(out.empty());
  }
  // 255 is the largest block length whose pad count still fits in one byte. An empty input takes a
  // full block, so the result is 255 bytes of 0xff.
  auto [out, err] = Seeder::pkcs7Padding("", 255);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(out, std::string(255, '\xff'));
}

TEST(AesEncrypt, IsIvThenCbcOfThePaddedTextAndDecryptsBack) {
  auto [key, err] = Seeder::GenerateAesKey();
  ASSERT_TRUE(err.ok()) << err.message();
  // The lengths sit on and around block boundaries, where an error in the padding arithmetic would
  // show.
  for (std::size_t n : {0, 1, 12, 15, 16, 17, 31, 32, 450, 1000}) {
    std::string plaintext;
    for (std::size_t i = 0; i < n; ++i) plaintext.push_back(static_cast<char>(i * 31 + 7));
    auto [out, encErr] = key.AesEncrypt(plaintext);
    ASSERT_TRUE(encErr.ok()) << encErr.message();
    // IV plus padded text: 15 bytes give 16 + 16 * 1 = 32, while 16 bytes give 16 + 16 * 2 = 48
    // because of the extra padding block.
    ASSERT_EQ(out.size(), 16 + 16 * (n / 16 + 1)) << "plaintext of " << n;
    EXPECT_EQ(out.substr(0, 16), key.Iv);
    EXPECT_EQ(aesDecryptAndUnpad(key.Key, key.Iv, std::string_view(out).substr(16)), plaintext);
  }
}

// NIST SP 800-38A F.2.1, F.2.3, F.2.5: the first CBC block of each key size.
// The plaintext is exactly one block, so a second block of padding follows.
TEST(AesEncrypt, MatchesPublishedCbcVectorsForEachKeySize) {
  struct Vector {
    const char* key;
    const char* firstBlock;
  };
  const Vector vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  for (const auto& v : vectors) {
    Seeder::AesKey key{fromHex(v.key), fromHex("009e604a6e419cd6a010ed980eea3d8a")};
    auto [out, err] = key.AesEncrypt(fromHex("6bc1bee22e409f96e93d7e117393172a"));
    ASSERT_TRUE(err.ok()) << err.message();
    // Three blocks: the IV, the one block of data and the block of padding.
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(toHex(out.substr(16, 16)), v.firstBlock) << "key " << v.key;
    // The padding block is CBC-chained from the first ciphertext block.
    Seeder::AesKey chained{key.Key, out.substr(16, 16)};
    // Encrypting an empty text yields just a padding block, here with the first ciphertext block
    // as its IV. That is the same CBC step as the third block of out, so the two must be equal.
    auto [padOnly, padErr] = chained.AesEncrypt("");
    ASSERT_TRUE(padErr.ok());
    EXPECT_EQ(out.substr(32), padOnly.substr(16));
  }
}

TEST(AesEncrypt, RefusesKeyAndIvSizesAesCannotUse) {
  for (std::size_t size : {0, 7, 15, 31, 33, 64}) {
    auto [out, err] = fixedKey(size).AesEncrypt("Test Message");
    EXPECT_EQ(err.message(), "crypto/aes: invalid key size " + std::to_string(size));
    EXPECT_TRUE(out.empty());
  }
  for (std::size_t ivSize : {0, 15, 17}) {
    // The key is a valid 32 bytes, so only the IV length can cause the refusal. The resize cuts
    // the IV short or, for 17, adds a zero byte.
    auto key = fixedKey(32);
    key.Iv.resize(ivSize);
    auto [out, err] = key.AesEncrypt("Test Message");
    EXPECT_FALSE(err.ok()) << "IV of " << ivSize;
    EXPECT_TRUE(out.empty());
  }
}

TEST(AesEncrypt, IsDeterministicUnderOneKeyAndDiffersAcrossKeys) {
  auto [a, errA] = Seeder::GenerateAesKey();
  auto [b, errB] = Seeder::GenerateAesKey();
  ASSERT_TRUE(errA.ok() && errB.ok());
  auto first = a.AesEncrypt("Test Message").first;
  // The 12 characters pad to one block, which follows the 16-byte IV.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(a.AesEncrypt("Test Message").first, first);
  auto other = b.AesEncrypt("Test Message").first;
  EXPECT_NE(other.substr(0, 16), first.substr(0, 16));
  EXPECT_NE(other.substr(16), first.substr(16));
}

TEST(GenerateAesKey, GivesFreshKeysOfTheRightSizes) {
  std::set<std::string> keys, ivs;
  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i) {
    auto [key, err] = Seeder::GenerateAesKey();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(key.Key.size(), 32u);
    EXPECT_EQ(key.Iv.size(), 16u);
    // A set drops duplicates, so its size reaches kCount only when every key, and separately every
    // IV, was different.
    keys.insert(key.Key);
    ivs.insert(key.Iv);
  }
  EXPECT_EQ(keys.size(), std::size_t{kCount});
  EXPECT_EQ(ivs.size(), std::size_t{kCount});
}

// Expected keys computed apart from this code, with Python's hmac module
// driving a hash object that wraps HMAC-SHA-256 keyed with S, and a PBKDF2
// loop that reproduces hashlib.pbkdf2_hmac when given plain SHA-256.
TEST(DeriveAesKey, MatchesIndependentlyComputedKeys) {
  std::string counting, stepping;
  for (int i = 0; i < 64; ++i) {
    counting.push_back(static_cast<char>(i));
    // Steps by 7 from 3 and wraps at 256: index 36 gives 255 and index 37 gives 6. Like the other
    // first inputs it is 64 bytes long, the only length the next test does not see refused.
    stepping.push_back(static_cast<char>((7 * i + 3) % 256));
  }
  std::string counted;
  for (int i = 64; i < 128; ++i) counted.push_back(static_cast<char>(i));
  struct Case {
    std::string p, s;
    const char* key;
  };
  const Case cases[] = {
      {counting, counted, "b7df5ef0fb3b08ae0742120ed64088d6f7ea4de27d257917aea9ace856572793"},
      {std::string(64, '\xff'), "",
       "4a62c1264902a64daffa37794930562004e0ab9d631a8d3b355971727b174cf2"},
      {stepping, "seed key", "756197b1611fb12f81e284d7d6a9d60418f2771ba3bbcb52e902e174f514ed4b"},
  };
  for (const auto& c : cases) {
    auto [key, err] = Seeder::DeriveAesKey(c.p, c.s);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(toHex(key), c.key);
  }
}

TEST(DeriveAesKey, RefusesAPasswordThatIsNotOneBlock) {
  // 63 and 65 lie directly on either side of the accepted 64 bytes.
  for (std::size_t size : {0, 32, 63, 65}) {
    auto [key, err] = Seeder::DeriveAesKey(std::string(size, 'p'), "s");
    EXPECT_FALSE(err.ok()) << "password of " << size;
    EXPECT_TRUE(key.empty());
  }
}

TEST(BuiltinPublicKey, IsA2048BitRsaKeyMatchingTheShippedPrivateKey) {
  EXPECT_EQ(Config::BuiltinPublicKey.size(), 450u);
  auto [pub, err] = Seeder::GetPubKey();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  auto priv = loadShippedPrivateKey();
  ASSERT_TRUE(priv);
  // The private key carries its public half, so identical DER encodings show that the two keys
  // form a pair.
  EXPECT_EQ(publicDer(pub.get()), publicDer(priv.get()));
}

class EncryptWithPublicKey : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use both keys
  // without checking them again.
  void SetUp() override {
    auto [key, err] = Seeder::GetPubKey();
    ASSERT_TRUE(err.ok()) << err.message();
    pub_ = std::move(key);
    priv_ = loadShippedPrivateKey();
    ASSERT_TRUE(priv_);
  }
  Seeder::PublicKey pub_;
  Pkey priv_;
};

TEST_F(EncryptWithPublicKey, OpensWithTheShippedPrivateKey) {
  // 190 is the longest message OAEP with SHA-256 allows under a 2048-bit key: 256 - 2 * 32 - 2.
  for (std::size_t n : {0, 32, 36, 190}) {
    std::string msg(n, static_cast<char>('A' + n % 26));
    auto [out, err] = Seeder::EncryptWithPublicKey(msg, pub_.get());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(rsaOaepDecrypt(priv_.get(), out), msg) << "message of " << n;
  }
}

TEST_F(EncryptWithPublicKey, IsRandomised) {
  std::string msg(32, 'k');
  // OAEP mixes in a fresh random seed, so the same message under the same key must give different
  // ciphertexts.
  EXPECT_NE(Seeder::EncryptWithPublicKey(msg, pub_.get()).first,
            Seeder::EncryptWithPublicKey(msg, pub_.get()).first);
}

TEST_F(EncryptWithPublicKey, FailsForLongMessagesAndUnusableKeys) {
  // One byte over the 190-byte limit.
  auto [tooLong, err] = Seeder::EncryptWithPublicKey(std::string(191, 'm'), pub_.get());
  EXPECT_THAT(err.message(), HasSubstr("message too long"));
  EXPECT_TRUE(tooLong.empty());

  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  // The cast gives both list entries the type EVP_PKEY*; a bare nullptr would keep the loop's list
  // type from being deduced. The EC key is valid in itself but cannot do RSA encryption.
  for (EVP_PKEY* key : {static_cast<EVP_PKEY*>(nullptr), ec.get()}) {
    auto [out, keyErr] = Seeder::EncryptWithPublicKey("m", key);
    EXPECT_FALSE(keyErr.ok());
    EXPECT_TRUE(out.empty());
  }
}

TEST(GetPubKey, TakesTheFirstBlockAndIgnoresTextAroundIt) {
  const std::string builtin(Config::BuiltinPublicKey);
  // In the last text the trailing certificate holds bytes that are no certificate at all, so
  // success shows that nothing after the first block is parsed.
  const std::string texts[] = {
      builtin + "\n",
      "team key, rotated yearly\n" + builtin,
      builtin + "\ntrailing notes\n" + pemBlock("CERTIFICATE", "not parsed"),
  };
  for (const auto& text : texts) {
    auto [key, err] = Seeder::GetPubKey(text);
    EXPECT_TRUE(err.ok()) << err.message() << " for:\n" << text;
    EXPECT_TRUE(key);
  }
}

TEST(GetPubKey, RefusesWhatIsNotAnRsaSubjectPublicKeyInfoOfAtLeast2048Bits) {
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The bit count is read as a variadic size_t argument, so it must be passed with exactly that
  // type and not as a plain int.
  Pkey small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  Pkey pss = generate("RSA-PSS");
  auto [builtin, err] = Seeder::GetPubKey();
  ASSERT_TRUE(ec);
  ASSERT_TRUE(small);
  ASSERT_TRUE(pss);
  ASSERT_TRUE(builtin);
  // The DER of an accepted key is the base for several cases below, so each differs from a good
  // key in one respect: its label, two extra bytes or one missing byte.
  const std::string der = publicDer(builtin.get());

  struct Case {
    const char* what;
    std::string pem;
    const char* error;  // exact when `exact`, else a part of the message
    bool exact;
  };
  // In "other block first" a good key follows the wrongly labelled block and is still refused: the
  // first block decides, and there is no search for a later one.
  const Case cases[] = {
      {"EC key", publicPem(ec.get()), "Invalid decodedPublicKey", true},
      {"RSA-PSS key", publicPem(pss.get()), "Invalid decodedPublicKey", true},
      {"1024-bit RSA", publicPem(small.get()), "1024 bits", false},
      {"PKCS#1 block", publicPem(builtin.get(), true), "\"RSA PUBLIC KEY\"", false},
      {"other block first", pemBlock("CERTIFICATE", der) + std::string(Config::BuiltinPublicKey),
       "\"CERTIFICATE\"", false},
      {"not DER", pemBlock("PUBLIC KEY", "not a key"), "x509: failed to parse", false},
      {"empty block", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
       "unreadable PEM block", false},
      {"DER with a tail", pemBlock("PUBLIC KEY", der + "xx"), "trailing data", false},
      {"truncated DER", pemBlock("PUBLIC KEY", der.substr(0, der.size() - 1)), "x509:", false},
      {"empty text", "", "no PEM block", false},
      {"plain text", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", "no PEM block", false},
      {"no END line", "-----BEGIN PUBLIC KEY-----\nMIIB\n", "PEM", false},
  };
  for (const auto& c : cases) {
    auto [key, keyErr] = Seeder::GetPubKey(c.pem);
    EXPECT_FALSE(key) << c.what;
    if (c.exact)
      EXPECT_EQ(keyErr.message(), c.error) << c.what;
    else
      EXPECT_THAT(keyErr.message(), HasSubstr(c.error)) << c.what;
  }
}

}  // namespace

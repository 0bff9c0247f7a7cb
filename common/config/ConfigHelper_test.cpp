#include "common/config/ConfigHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

constexpr const char* kDefaultKeyText = "Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7";

std::string hexKey(const std::string& keyText) {
  std::string hex;
  for (size_t i = 0; i < 32; ++i) {
    hex += fmt::format("{:02x}", i < keyText.size() ? static_cast<uint8_t>(keyText[i]) : 0);
  }
  return hex;
}

// The working folder of the tests: no key file unless a test writes one.
struct CipherTest : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  void SetUp() override { ::mkdir(dir.file("conf").c_str(), 0700); }

  std::string opensslDecrypt(const std::string& base64, const std::string& keyText) {
    test::writeFile(dir.file("in.b64"), base64 + "\n");
    const auto r = test::run({"openssl", "enc", "-d", "-aes-256-cbc", "-a", "-A", "-K", hexKey(keyText), "-iv",
                              std::string(32, '0'), "-nopad", "-in", dir.file("in.b64"), "-out", dir.file("out.bin")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return test::readFile(dir.file("out.bin"));
  }
  std::string opensslEncrypt(const std::string& zeroPadded, const std::string& keyText) {
    test::writeFile(dir.file("plain.bin"), zeroPadded);
    const auto r = test::run({"openssl", "enc", "-aes-256-cbc", "-a", "-A", "-K", hexKey(keyText), "-iv",
                              std::string(32, '0'), "-nopad", "-in", dir.file("plain.bin"), "-out",
                              dir.file("out.b64")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string b64 = test::readFile(dir.file("out.b64"));
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    return b64;
  }
};

TEST_F(CipherTest, OurCipherTextIsReadByOpenssl) {
  for (const std::string& text : {std::string("a"), std::string("secret password"), std::string(31, 'x'),
                                 std::string(32, 'y'), std::string(47, 'z'), std::string("grüße €")}) {
    const std::string enc = ConfigHelper::Encrypt(text);
    const std::string plain = opensslDecrypt(enc, kDefaultKeyText);
    ASSERT_GE(plain.size(), text.size() + 1) << "at least one zero byte follows the text";
    EXPECT_EQ(plain.size() % 16, 0u);
    EXPECT_EQ(plain.substr(0, text.size()), text);
    EXPECT_EQ(plain.find_first_not_of('\0', text.size()), std::string::npos) << "zero padding only";
    EXPECT_EQ(plain.size(), text.size() < 32 ? 32u : ((text.size() + 8) / 8 * 8 + 15) / 16 * 16);
    EXPECT_EQ(ConfigHelper::DecryptAuto("{QLC8}" + enc), text);
  }
}

TEST_F(CipherTest, OpensslCipherTextIsReadByUs) {
  for (const std::string& text : {std::string("pw"), std::string(20, 'q'), std::string(40, 'r')}) {
    std::string padded = text;
    padded.resize((text.size() / 16 + 1) * 16, '\0');
    const std::string b64 = opensslEncrypt(padded, kDefaultKeyText);
    EXPECT_EQ(ConfigHelper::DecryptAuto("{QLC8}" + b64), text);
  }
}

TEST_F(CipherTest, KeyFileReplacesTheBuiltInKey) {
  const std::string before = ConfigHelper::Encrypt("value");
  test::writeFile(dir.file("conf/keys.conf"), "configValueKey=Another key text of 31 chars!!!\n");
  const std::string after = ConfigHelper::Encrypt("value");
  EXPECT_NE(before, after);
  EXPECT_EQ(opensslDecrypt(after, "Another key text of 31 chars!!!").substr(0, 5), "value");
  EXPECT_EQ(ConfigHelper::Decrypt(after), "value");
}

TEST_F(CipherTest, DecryptAutoAndErrors) {
  EXPECT_EQ(ConfigHelper::DecryptAuto("plain"), "plain");
  EXPECT_EQ(ConfigHelper::DecryptAuto("aGVsbG8gd29ybGQhISEhISE="), "aGVsbG8gd29ybGQhISEhISE=")
      << "valid Base64 without the marker is not deciphered";
  EXPECT_EQ(ConfigHelper::DecryptAuto(""), "");
  EXPECT_THROW(ConfigHelper::DecryptAuto("{QLC8}not base64!"), Error);
  EXPECT_THROW(ConfigHelper::DecryptAuto("{QLC8}AAAA"), Error) << "3 bytes are no whole block";
  EXPECT_THROW(ConfigHelper::DecryptAuto("{QLC8}"), ArgumentError);
  EXPECT_THAT([] { ConfigHelper::Decrypt({}, std::vector<uint8_t>(32, 1)); },
              testing::ThrowsMessage<ArgumentError>(testing::HasSubstr("cipherText")));
  EXPECT_THAT([] { ConfigHelper::Decrypt(std::vector<uint8_t>(16, 1), {}); },
              testing::ThrowsMessage<ArgumentError>(testing::HasSubstr("key")));
  EXPECT_THAT([] { ConfigHelper::Decrypt(std::vector<uint8_t>(15, 1), std::vector<uint8_t>(32, 1)); },
              testing::ThrowsMessage<Error>(testing::StrEq("Decryt failed")));
  // A zero first plain byte is the stored empty text.
  const std::string zeros = opensslEncrypt(std::string(32, '\0'), kDefaultKeyText);
  EXPECT_EQ(ConfigHelper::Decrypt(zeros), "");
  EXPECT_EQ(ConfigHelper::Encrypt(""), zeros);
}

// Every length from the empty text to well past two blocks reads back whole,
// with every byte value but zero in it.
TEST_F(CipherTest, EncryptIsTheInverseOfDecryptAuto) {
  for (size_t n = 0; n <= 100; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>(1 + (i * 37 + n) % 255);
    const std::string enc = ConfigHelper::Encrypt(text);
    EXPECT_EQ(ConfigHelper::fromBase64(enc).size(), n < 32 ? 32u : ((n + 8) / 8 * 8 + 15) / 16 * 16) << n;
    EXPECT_EQ(ConfigHelper::DecryptAuto(std::string(ConfigHelper::kMarker) + enc), text) << n;
  }
}

// A known answer under a test key: independent of the built-in key and of
// this implementation (the same bytes openssl enc gives).
TEST_F(CipherTest, KnownAnswerUnderATestKey) {
  test::writeFile(dir.file("conf/keys.conf"), "configValueKey=A test key, thirty-one chars!!!\n");
  EXPECT_EQ(ConfigHelper::Encrypt("s3cr3t"), opensslEncrypt(std::string("s3cr3t") + std::string(26, '\0'),
                                                            "A test key, thirty-one chars!!!"));
  EXPECT_EQ(ConfigHelper::Encrypt("s3cr3t"), "cWQrc5mVbai3p+1oZXt8aVF6+le/CI3f1veHvOcxbQU=");
}

TEST_F(CipherTest, LongValuesAreCutAt256Bytes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(ConfigHelper::DecryptAuto(ConfigHelper::EncryptWithMarker(text)), text.substr(0, 256));
  EXPECT_EQ(ConfigHelper::DecryptAuto(ConfigHelper::EncryptWithMarker(text.substr(0, 255))), text.substr(0, 255));
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(ConfigHelper::toBase64({'a', 'b', 'c', 'd'}), "YWJjZA==");
  EXPECT_EQ(ConfigHelper::fromBase64("YWJjZA=="), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(ConfigHelper::fromBase64("YWJjZGU="), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  for (const char* bad : {"YWJ", "YW=j", "YWJjZA=a", "Y===", "YWJj ZA==", "====", "YW\nJj"}) {
    EXPECT_THROW(ConfigHelper::fromBase64(bad), FormatError) << bad;
  }
}

}  // namespace
}  // namespace asx

#include "common/token/DynToken.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "tests/support/NestedToken.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using Bytes = std::vector<uint8_t>;
using DT = DynElementID::DataType;
using SM = SyncMessageToken;
using SU = SyncUserToken;
using PR = ProxyResponseToken;
using DR = DomainResponseToken;

Bytes fileBytes(const std::string& path) {
  const std::string s = test::readFile(path);
  return Bytes(s.begin(), s.end());
}

// Reference encodings made by the independent python writer.
class GoldenVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto r = test::run({"python3", test::sourceDir() + "/common/token/testdata/dyntoken_vectors.py", dir_->path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Bytes vector(const std::string& name) { return fileBytes(dir_->file(name)); }
  static test::TempDir* dir_;
};
test::TempDir* GoldenVectors::dir_ = nullptr;

DynToken recvBytes(const Bytes& b) {
  MemoryByteStream in(b);
  DynToken t = DynToken::recv(in);
  EXPECT_EQ(in.remaining(), 0u);
  return t;
}

Bytes pattern(size_t n, unsigned mul, unsigned add) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * mul + add);
  return b;
}

// The same request the python writer builds, through the public interface.
DynToken buildUserRequest() {
  DynToken user(SU::tokenID);
  user.setUInt(SU::SyncType, 257);
  user.setString(SU::eWorkstation, "WS-0042");
  user.setString(SU::eUser, "jürgen.müller");
  user.setString(SU::ePassword, "Geheim!23");
  user.setStringArray(SU::eGroups, std::vector<std::string>{"Domain Users", "", "Ünïcode 😀"});
  user.setString(SU::eHomeDirPath, "");
  user.setStringArray(SU::eSyncAttributes, std::vector<std::string>{"mail=j@example.org", "__authPassword__=secret"});
  user.setBytes(SU::eClientCertificate, pattern(300, 7, 3));
  user.setBytes(SU::eSignedData, pattern(70000, 13, 1));
  user.setUInt(SU::eAlreadyAuthenticated, 0);
  user.setStringArray(SU::eUserAttributeRequest, std::vector<std::string>{});
  user.setString(SU::eAuthPassword, "c2VjcmV0");

  DynToken proxy(PR::tokenID);
  proxy.setString(PR::eProxyServer, "gw1");
  proxy.setUInt(PR::eStatus, 19);
  proxy.setUInt(PR::eAuthStatus, 2);
  proxy.setString(PR::eAuthMessage, "APX: wrong password");
  proxy.setUInt(PR::eAuthPolicyValue, 0);

  std::vector<DynToken> domains(2, DynToken(DR::tokenID));
  domains[0].setString(DR::eDomainName, "CORP");
  domains[0].setString(DR::eDomainServer, "dc1.corp");
  domains[0].setUInt(DR::eSyncStatus, 0x00010003);
  domains[1].setString(DR::eDomainName, "LAB");
  domains[1].setString(DR::eDomainServer, "dc.lab");
  domains[1].setUInt(DR::eSyncStatus, 0x00020000);

  DynToken msg(SM::tokenID);
  msg.setUInt(SM::eClientType, 2);
  msg.setString(SM::eVersion, "7.0.5.21");
  msg.setString(SM::eBuildDate, "");
  msg.setUInt(SM::eTTL, 30000);
  msg.setString(SM::eSyncMessageID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  msg.setDynToken(SM::eSyncUserToken, user);
  msg.setDynToken(SM::eProxyResponseToken, proxy);
  msg.setDynTokenArray(SM::eDomainResponsesToken, domains);
  return msg;
}

TEST_F(GoldenVectors, EncoderMatchesReferenceBytes) {
  EXPECT_EQ(buildUserRequest().toBytes(), vector("user_request.bin"));
  EXPECT_EQ(DynToken(7).toBytes(), vector("empty.bin"));
}

TEST_F(GoldenVectors, DecodeAndReencodeByteForByte) {
  for (const char* name : {"user_request.bin", "empty.bin", "small_request.bin"}) {
    const Bytes ref = vector(name);
    EXPECT_EQ(recvBytes(ref).toBytes(), ref) << name;
  }
}

TEST_F(GoldenVectors, DecodedValuesOfEveryType) {
  const DynToken msg = recvBytes(vector("user_request.bin"));
  EXPECT_EQ(msg.getID(), 1u);
  EXPECT_EQ(msg.getUInt(SM::eClientType), 2u);
  EXPECT_EQ(msg.getUInt(SM::eTTL), 30000u);
  EXPECT_EQ(msg.getString(SM::eBuildDate, true), "");
  EXPECT_EQ(msg.getString(SM::eSyncMessageID, true), "0f8fad5b-d9cb-469f-a165-70867728950e");

  const DynToken user = msg.getDynToken(SM::eSyncUserToken);
  EXPECT_EQ(user.getID(), 2u);
  EXPECT_EQ(user.getUInt(SU::SyncType), 257u);
  EXPECT_EQ(user.getString(SU::eUser, true), "jürgen.müller");
  EXPECT_THAT(user.getStringArray(SU::eGroups, true), ::testing::ElementsAre("Domain Users", "", "Ünïcode 😀"));
  EXPECT_TRUE(user.getStringArray(SU::eUserAttributeRequest, true).empty());
  EXPECT_EQ(user.getBytes(SU::eClientCertificate), pattern(300, 7, 3));
  EXPECT_EQ(user.getBytes(SU::eSignedData), pattern(70000, 13, 1));

  const DynToken proxy = msg.getDynToken(SM::eProxyResponseToken);
  EXPECT_EQ(proxy.getUInt(PR::eStatus), 19u);
  EXPECT_EQ(proxy.getString(PR::eAuthMessage, true), "APX: wrong password");

  const auto domains = msg.getDynTokenArray(SM::eDomainResponsesToken);
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].getString(DR::eDomainName, true), "CORP");
  EXPECT_EQ(domains[1].getString(DR::eDomainName, true), "LAB");
  EXPECT_EQ(domains[1].getUInt(DR::eSyncStatus), 0x00020000u);
}

TEST_F(GoldenVectors, LengthCodeThreeIsAnElementWithoutData) {
  const DynToken t = recvBytes(vector("length_code3.bin"));
  ASSERT_EQ(t.elements().size(), 2u);
  EXPECT_EQ(t.elements()[0].eid, 5);
  EXPECT_TRUE(t.elements()[0].data.empty());
  EXPECT_EQ(t.getString(SU::eNewPassword, true), "");
  EXPECT_EQ(t.getString(SU::eUser, true), "bob");
  // Written back with the ordinary length code.
  const Bytes body = t.serealize().body;
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0x00, 0x05, 0x04, 0x00}));
}

// --- encoding rules

TEST(DynTokenEncoding, EmptyTokenIsHeaderOnly) {
  const auto e = DynToken(0x01020304).serealize();
  EXPECT_TRUE(e.body.empty());
  const Bytes head(e.header.begin(), e.header.begin() + 12);
  EXPECT_EQ(head, (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 4, 0, 0, 0, 0}));
  // SHA-1 of no bytes.
  const Bytes hash(e.header.begin() + 12, e.header.end());
  EXPECT_EQ(hash, (Bytes{0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                         0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09}));
}

TEST(DynTokenEncoding, LengthCodeByDataSize) {
  const DynElementID big{"big", 9, DT::BYTEBUFFER, 0x1234};
  struct Case {
    size_t n;
    Bytes head;  // first byte, eid low byte, type, length bytes
  } cases[] = {
      {0, {0x12, 0x34, 8, 0}},
      {255, {0x12, 0x34, 8, 0xFF}},
      {256, {0x52, 0x34, 8, 0x01, 0x00}},
      {65535, {0x52, 0x34, 8, 0xFF, 0xFF}},
      {65536, {0x92, 0x34, 8, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    DynToken t(9);
    t.setBytes(big, Bytes(c.n, 0x5A));
    const Bytes body = t.serealize().body;
    ASSERT_EQ(body.size(), c.head.size() + c.n) << c.n;
    EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<long>(c.head.size())), c.head) << c.n;
    EXPECT_EQ(recvBytes(t.toBytes()).getBytes(big).size(), c.n);
  }
  DynToken t(9);
  EXPECT_THROW(t.setBytes(big, Bytes(DynToken::kMaxElementData + 1)), RangeError);
  EXPECT_FALSE(t.has(big));
  EXPECT_THROW(t.setUInt(DynElementID{"zero", 9, DT::UINT4, 0}, 1), RangeError);
  EXPECT_THROW(t.setUInt(DynElementID{"wide", 9, DT::UINT4, 0x4000}, 1), RangeError);
}

TEST(DynTokenEncoding, EncodedSizeWithoutEncoding) {
  DynToken t(9);
  EXPECT_EQ(t.encodedSize(), DynTokenHeader::kSize);
  uint16_t eid = 1;
  for (const size_t n : {0, 1, 255, 256, 65535, 65536, 70000}) {
    t.setBytes(DynElementID{"b", 9, DT::BYTEBUFFER, eid++}, Bytes(n, 0x5A));
    EXPECT_EQ(t.encodedSize(), t.toBytes().size()) << n;
  }
  t.setString(DynElementID{"s", 9, DT::WSTRING, eid++}, std::string("h\xC3\xA9llo"));
  t.setStringArray(DynElementID{"l", 9, DT::WSTRING_VECTOR, eid++}, {"a", "bc"});
  EXPECT_EQ(t.encodedSize(), t.toBytes().size());
}

TEST(DynTokenEncoding, StringListItems) {
  struct Case {
    std::vector<std::string> items;
    Bytes data;
    std::vector<std::string> back;
  } cases[] = {
      {{"ab"}, {0, 0, 0, 6, 'a', 0, 'b', 0, 0, 0}, {"ab"}},
      {{""}, {0, 0, 0, 2, 0, 0}, {""}},
      {{std::string("x\0\0", 3)}, {0, 0, 0, 8, 'x', 0, 0, 0, 0, 0, 0, 0}, {"x"}},
      {{}, {}, {}},
      {{"a", "b"}, {0, 0, 0, 4, 'a', 0, 0, 0, 0, 0, 0, 4, 'b', 0, 0, 0}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    DynToken t(2);
    t.setStringArray(SU::eGroups, c.items);
    ASSERT_EQ(t.elements().size(), 1u);
    EXPECT_EQ(t.elements()[0].data, c.data);
    EXPECT_EQ(recvBytes(t.toBytes()).getStringArray(SU::eGroups, true), c.back);
  }
}

TEST(DynTokenEncoding, StringsAreUtf16le) {
  DynToken t(2);
  t.setString(SU::eUser, "aé😀");
  EXPECT_EQ(t.elements()[0].data, (Bytes{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  t.setString(SU::eUser, "");
  EXPECT_TRUE(t.elements()[0].data.empty());
  EXPECT_EQ(t.getString(SU::eUser, true), "");
  // Malformed input on either side becomes U+FFFD.
  t.setString(SU::eUser, std::string("a\xFF", 2));
  EXPECT_EQ(t.getString(SU::eUser, true), "a\uFFFD");
  t.setBytes(DynElementID{"raw", 2, DT::BYTEBUFFER, 3}, Bytes{'a', 0, 'b'});
  EXPECT_EQ(t.getString(SU::eUser, true), "a\uFFFD");
  t.setBytes(DynElementID{"raw", 2, DT::BYTEBUFFER, 3}, Bytes{0x00, 0xD8, 'b', 0});
  EXPECT_EQ(t.getString(SU::eUser, true), "\uFFFDb");
}

TEST(DynTokenEncoding, MissingValuesSetNothing) {
  DynToken t(2);
  t.setString(SU::eUser, static_cast<const char*>(nullptr));
  t.setString(SU::eUser, std::optional<std::string>());
  t.setStringArray(SU::eGroups, std::optional<std::vector<std::string>>());
  t.setDynTokenArray(SM::eDomainResponsesToken, std::optional<std::vector<DynToken>>());
  EXPECT_TRUE(t.elements().empty());
}

TEST(DynTokenEncoding, ReplaceKeepsFirstOrderAndRemoveChecksTokenKind) {
  DynToken t(2);
  t.setString(SU::eUser, "a");
  t.setUInt(SU::SyncType, 1);
  t.setString(SU::eUser, "b");
  ASSERT_EQ(t.elements().size(), 2u);
  EXPECT_EQ(t.elements()[0].eid, 3);
  EXPECT_EQ(t.getString(SU::eUser, true), "b");
  t.remove(PR::eAuthStatus);  // eid 3 of another token kind
  EXPECT_TRUE(t.has(SU::eUser));
  t.remove(SU::eUser);
  EXPECT_FALSE(t.has(SU::eUser));
  EXPECT_EQ(t.elements().size(), 1u);
}

TEST(DynTokenEncoding, NestedTokenIsCopiedWhenSet) {
  DynToken inner(3);
  inner.setUInt(PR::eStatus, 0);
  DynToken outer(1);
  outer.setDynToken(SM::eProxyResponseToken, inner);
  inner.setUInt(PR::eStatus, 20);
  EXPECT_EQ(outer.getDynToken(SM::eProxyResponseToken).getUInt(PR::eStatus), 0u);
}

// --- getters

TEST(DynTokenGetters, ErrorsAndDefaults) {
  DynToken t(2);
  t.setUInt(SU::SyncType, 257);
  t.setString(SU::eUser, "u");
  const DynElementID syncTypeAsText{"x", 2, DT::WSTRING, 1};
  const DynElementID userAsUInt{"x", 2, DT::UINT4, 3};
  const DynElementID absent{"x", 2, DT::WSTRING, 9};
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"getUInt missing", [&] { t.getUInt(SU::eAlreadyAuthenticated); }, "!elements.ContainsKey(elementID.eid)"},
      {"getUInt wrong dt", [&] { t.getUInt(syncTypeAsText); }, "elementID.dt != DynElementID.DataType.UINT4"},
      {"getString missing", [&] { t.getString(absent, true); }, "!elements.ContainsKey(elementID)"},
      {"getString wrong dt", [&] { t.getString(userAsUInt, true); }, "elementID.dt != DynElementID.DataType.WSTRING"},
      {"getStringArray missing", [&] { t.getStringArray(SU::eGroups, true); }, "!elements.ContainsKey(elementID)"},
      {"getStringArray wrong dt", [&] { t.getStringArray(DynElementID{"x", 2, DT::WSTRING, 3}, true); },
       "elementID.dt != DynElementID.DataType.WSTRING_VECTOR"},
      {"getBytes missing", [&] { t.getBytes(SU::eSignedData); }, "!elements.ContainsKey(elementID)"},
      {"getBytes wrong dt", [&] { t.getBytes(SU::eUser); }, "elementID.dt != DynElementID.DataType.BYTEBUFFER"},
      {"getDynToken missing", [&] { t.getDynToken(SM::eSyncUserToken); }, "!elements.ContainsKey(elementID.eid)"},
      {"getDynToken wrong dt", [&] { t.getDynToken(DynElementID{"x", 2, DT::DYNTOKEN_VECTOR, 3}); },
       "elementID.dt != DynElementID.DataType.DYNTOKEN"},
      {"getDynTokenArray missing", [&] { t.getDynTokenArray(SM::eDomainResponsesToken); },
       "!elements.ContainsKey(elementID.eid)"},
      {"getDynTokenArray wrong dt", [&] { t.getDynTokenArray(DynElementID{"x", 2, DT::DYNTOKEN, 3}); },
       "elementID.dt != DynElementID.DataType.DYNTOKEN_VECTOR"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  // Not required: empty results instead of errors.
  EXPECT_EQ(t.getString(absent, false), "");
  EXPECT_EQ(t.getString(userAsUInt, false), "");
  EXPECT_TRUE(t.getStringArray(SU::eGroups, false).empty());
  EXPECT_TRUE(t.getStringArray(SU::eUser, false).empty());
  // The descriptor's type rules, not the stored byte: the four bytes of
  // element 1 are read as two UTF-16 units; two bytes of text are too short
  // for a number.
  EXPECT_EQ(t.getString(syncTypeAsText, true), std::string("\0\xC4\x81", 3));
  EXPECT_THROW(t.getUInt(userAsUInt), FormatError);
}

// --- malformed input

Bytes withHash(Bytes tok) {
  // Recomputes the header hash over whatever body follows.
  std::array<uint8_t, 20> h{};
  unsigned int n = 0;
  EVP_Digest(tok.data() + 32, tok.size() - 32, h.data(), &n, EVP_sha1(), nullptr);
  std::copy(h.begin(), h.end(), tok.begin() + 12);
  const auto len = static_cast<uint32_t>(tok.size() - 32);
  for (int k = 0; k < 4; ++k) tok[8 + static_cast<size_t>(k)] = static_cast<uint8_t>(len >> (24 - 8 * k));
  return tok;
}

Bytes rawToken(uint32_t id, const Bytes& body) {
  Bytes t = {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, static_cast<uint8_t>(id), 0, 0, 0, 0};
  t.resize(32);
  t.insert(t.end(), body.begin(), body.end());
  return withHash(t);
}

TEST(DynTokenMalformed, RefusedWithTheRightError) {
  const Bytes good = [] {
    DynToken t(2);
    t.setString(SU::eUser, "bob");
    t.setUInt(SU::SyncType, 257);
    return t.toBytes();
  }();
  Bytes badMagic = good;
  badMagic[1] = 0xAB;
  Bytes wrongHash = good;
  wrongHash.back() ^= 1;
  Bytes corruptInner = [] {
    DynToken inner(3);
    inner.setString(PR::eAuthMessage, "hello");
    DynToken outer(1);
    outer.setDynToken(SM::eProxyResponseToken, inner);
    Bytes b = outer.toBytes();
    b.back() ^= 1;  // inside the nested body
    return withHash(b);
  }();
  Bytes hugeLength = good;
  hugeLength.resize(32);
  std::copy_n(Bytes{0x7F, 0, 0, 0}.begin(), 4, hugeLength.begin() + 8);  // 2 GiB announced, nothing follows
  Bytes negativeLength = good;
  negativeLength.resize(32);
  std::copy_n(Bytes{0xFF, 0, 0, 0}.begin(), 4, negativeLength.begin() + 8);
  Bytes truncated = good;
  truncated.pop_back();

  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;  // prefix of the error text
    bool streamEnd = false;
  } cases[] = {
      {"bad magic", badMagic, "Illegal header start: AAABAAAA"},
      {"wrong hash", wrongHash, "Illegal hash"},
      {"short element header", rawToken(2, {0x00, 0x03}), "Element header past the end"},
      {"short length bytes", rawToken(2, {0x40, 0x03, 0x04, 0x01}), "Element header past the end"},
      {"short length code 3", rawToken(2, {0xC0, 0x03, 0x04, 0, 0, 0}), "Element header past the end"},
      {"data past the end", rawToken(2, {0x00, 0x03, 0x04, 0x04, 'a', 0}), "Element 3 data past the end"},
      {"duplicate element", rawToken(2, {0x00, 0x03, 0x04, 0x00, 0x00, 0x03, 0x08, 0x00}), "Duplicate element ID 3"},
      {"short UINT4", rawToken(2, {0x00, 0x18, 0x03, 0x03, 0, 0, 1}), "Short UINT4 element 24"},
      {"short nested token", rawToken(1, {0x00, 0x06, 0x06, 0x02, 0xAA, 0xAA}), "Short DYNTOKEN element 6"},
      {"nested bad hash", corruptInner, "Illegal hash"},
      {"huge length", hugeLength, "Illegal body length: 2130706432"},
      {"negative length", negativeLength, "Illegal body length: -16777216"},
      {"too deep", test::nestedTokenBytes(DynToken::kMaxNestingDepth + 1, test::Nesting::kTokens),
       "Token nesting too deep: more than 16 levels"},
      {"truncated body", truncated, "Stream ended", true},
      {"truncated header", Bytes(good.begin(), good.begin() + 20), "Stream ended", true},
  };
  for (const auto& c : cases) {
    try {
      recvBytes(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const StreamEndError& e) {
      EXPECT_TRUE(c.streamEnd) << c.what << ": " << e.what();
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message)) << c.what;
    } catch (const FormatError& e) {
      EXPECT_FALSE(c.streamEnd) << c.what;
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message)) << c.what;
    }
  }
}

TEST(DynTokenMalformed, AnAllZeroHashIsCheckedLikeAnyOther) {
  auto zeroHash = [](Bytes b, size_t headerAt) {
    std::fill(b.begin() + static_cast<long>(headerAt + 12), b.begin() + static_cast<long>(headerAt + 32), 0);
    return b;
  };
  DynToken user(2);
  user.setString(SU::eUser, "bob");
  DynToken outer(1);
  outer.setDynToken(SM::eSyncUserToken, user);
  Bytes nested = outer.toBytes();
  // The nested header starts after the outer header and the 4-byte element header.
  const size_t innerAt = 32 + 4;
  ASSERT_EQ(Bytes(nested.begin() + innerAt, nested.begin() + innerAt + 4), (Bytes{0xAA, 0xAA, 0xAA, 0xAA}));
  nested = withHash(zeroHash(nested, innerAt));
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"token with a body", zeroHash(user.toBytes(), 0)},
      {"token without body", zeroHash(DynToken(7).toBytes(), 0)},
      {"nested token", nested},
  };
  for (const auto& c : cases) {
    try {
      recvBytes(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Illegal hash") << c.what;
    }
  }
  const DynTokenHeader h = DynToken::deserealizeHeader(std::span<const uint8_t>(cases[0].bytes).first(32));
  EXPECT_THROW(DynToken::deserealize(h, std::span<const uint8_t>(cases[0].bytes).subspan(32)), FormatError);
}

TEST(DynTokenMalformed, BodyLimitIsTheCallersChoice) {
  DynToken t(2);
  t.setString(SU::eUser, "0123456789");
  const Bytes b = t.toBytes();
  MemoryByteStream in(b);
  EXPECT_THROW(DynToken::recv(in, 10), FormatError);
  EXPECT_EQ(in.remaining(), b.size() - 32) << "the body is not read";
  MemoryByteStream again(b);
  EXPECT_NO_THROW(DynToken::recv(again, static_cast<int32_t>(b.size() - 32)));
}

TEST(DynTokenMalformed, HeaderChecks) {
  EXPECT_THROW(
      {
        try {
          DynToken::deserealizeHeader(Bytes(31));
        } catch (const FormatError& e) {
          EXPECT_STREQ(e.what(), "Illegal header length: 31");
          throw;
        }
      },
      FormatError);
  const DynTokenHeader h = DynToken::deserealizeHeader(
      Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 1, 0x4A, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
            12, 13, 14, 15, 16, 17, 18, 19, 20});
  EXPECT_EQ(h.tokenID, 330u);
  EXPECT_EQ(h.bodyLength, 5);
  EXPECT_EQ(h.hash[0], 1);
  EXPECT_EQ(h.hash[19], 20);
}

TEST(DynTokenMalformed, BrokenTokenListFailsOnlyWhenRead) {
  DynToken d(4);
  d.setString(DR::eDomainName, "CORP");
  DynToken msg(1);
  msg.setDynTokenArray(SM::eDomainResponsesToken, std::vector<DynToken>{d, d});
  Bytes b = msg.toBytes();
  b.back() ^= 1;  // inside the second list item's body
  const DynToken got = recvBytes(withHash(b));
  EXPECT_THROW(
      {
        try {
          got.getDynTokenArray(SM::eDomainResponsesToken);
        } catch (const FormatError& e) {
          EXPECT_STREQ(e.what(), "Illegal hash");
          throw;
        }
      },
      FormatError);
  // A list whose item announces more body than there is.
  DynToken cut(1);
  Bytes item = d.toBytes();
  Bytes list = {0, 0, 0, static_cast<uint8_t>(item.size())};
  list.insert(list.end(), item.begin(), item.end() - 1);
  cut.setBytes(DynElementID{"raw", 1, DT::BYTEBUFFER, 9}, list);
  EXPECT_THROW(cut.getDynTokenArray(SM::eDomainResponsesToken), FormatError);
  // A text list item longer than the element.
  DynToken texts(2);
  texts.setBytes(DynElementID{"raw", 2, DT::BYTEBUFFER, 6}, Bytes{0, 0, 0, 9, 'a', 0});
  EXPECT_THROW(texts.getStringArray(SU::eGroups, true), FormatError);
}

// --- streams

TEST(DynTokenStream, SendAndRecvOverSocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const DynToken req = buildUserRequest();  // about 70 kB: more than one socket buffer
  std::thread writer([&] {
    FdByteStream out(fds[0]);
    req.send(out);
    req.send(out);
    ::shutdown(fds[0], SHUT_WR);
  });
  FdByteStream in(fds[1]);
  const DynToken a = DynToken::recv(in);
  const DynToken b = DynToken::recv(in);
  EXPECT_THROW(DynToken::recv(in), StreamEndError);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(a.toBytes(), req.toBytes());
  EXPECT_EQ(b.toBytes(), req.toBytes());
}

// A token goes out in one write (one TLS record), header and body together.
TEST(DynTokenStream, SendWritesTheWholeTokenAtOnce) {
  struct CountingStream : ByteStream {
    std::vector<std::vector<uint8_t>> writes;
    void write(std::span<const uint8_t> data) override { writes.emplace_back(data.begin(), data.end()); }
    size_t readSome(std::span<uint8_t>) override { return 0; }
  };
  for (const DynToken& t : {DynToken(SM::tokenID), buildUserRequest()}) {
    CountingStream out;
    t.send(out);
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], t.toBytes());
    MemoryByteStream in(out.writes[0]);
    EXPECT_EQ(DynToken::recv(in).toBytes(), t.toBytes());
  }
}

// Hands out a fixed input at most `piece` bytes per read and notes the
// largest buffer it was asked to fill.
struct TricklingStream : ByteStream {
  std::vector<uint8_t> input;
  size_t pos = 0, piece = 0, largestAsk = 0;
  void write(std::span<const uint8_t>) override {}
  size_t readSome(std::span<uint8_t> data) override {
    largestAsk = std::max(largestAsk, data.size());
    const size_t n = std::min({data.size(), input.size() - pos, piece});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, data.begin());
    pos += n;
    return n;
  }
};

// A client declares a large body and sends little of it: the buffer follows
// what arrives, and whole bodies still come through in any pieces.
TEST(DynTokenStream, BodyBufferGrowsWithTheBytesThatArrive) {
  const DynToken req = buildUserRequest();  // about 70 kB: more than one read chunk
  const std::vector<uint8_t> whole = req.toBytes();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    TricklingStream in;
    in.input = whole;
    in.piece = piece;
    EXPECT_EQ(DynToken::recv(in).toBytes(), whole) << piece;
  }
  TricklingStream declared;
  declared.piece = 1 << 20;
  declared.input.assign(whole.begin(), whole.begin() + DynTokenHeader::kSize);
  const uint32_t big = DynToken::kMaxBodyLength;  // the largest accepted, 16 MiB
  for (int i = 0; i < 4; ++i) declared.input[8 + i] = static_cast<uint8_t>(big >> (24 - 8 * i));
  declared.input.insert(declared.input.end(), 1000, 0x55);
  try {
    DynToken::recv(declared);
    ADD_FAILURE() << "the stream ended early";
  } catch (const StreamEndError& e) {
    EXPECT_STREQ(e.what(), "Stream ended after 1000 of 16777216 bytes");
  }
  EXPECT_LE(declared.largestAsk, 64u * 1024) << "no buffer of the declared size";
}

// --- dump

struct DumpRecorder : Log {
  struct Rec {
    int32_t level;
    std::string message, file, member;
  };
  std::vector<Rec> got;
  DumpRecorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view f, std::string_view mem, int32_t) override {
    got.push_back({l, m, Log::GetFileNameWithoutExtensionCrossPlatform(f), std::string(mem)});
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(r.message);
    return out;
  }
};

TEST(DynTokenDump, TreeWithIndentationAndHiddenPasswords) {
  DynToken user(2);
  user.setUInt(SU::SyncType, 257);
  user.setString(SU::eUser, "bob");
  user.setString(SU::ePassword, "s3cret");
  user.setString(SU::eAuthPassword, "QUJD");
  user.setString(SU::eOTPEnrollmentData, "otpauth://x?secret=AAAA");
  user.setStringArray(SU::eSyncAttributes,
                      std::vector<std::string>{"mail=b@x", "__authPassword__=hunter2", "OTP_TRUSTED_SESSION_TOKEN=bearer1",
                                               "otp_trusted_session_token=bearer2", "OTP_TRUSTED_SESSION_TOKENS=shown"});
  user.setBytes(SU::eSignedData, Bytes{1, 2, 3});
  DynToken proxy(3);
  proxy.setUInt(PR::eStatus, 19);
  proxy.setUInt(PR::eAuthStatus, 83);
  DynToken dom(4);
  dom.setUInt(DR::eSyncStatus, 0x00010003);
  DynToken msg(1);
  msg.setUInt(SM::eClientType, 2);
  msg.setDynToken(SM::eSyncUserToken, user);
  msg.setDynTokenArray(SM::eDomainResponsesToken, std::vector<DynToken>{dom});
  msg.setDynToken(SM::eProxyResponseToken, proxy);

  LogDispatcher log;
  auto rec = std::make_unique<DumpRecorder>();
  DumpRecorder* r = rec.get();
  log.addTarget(std::move(rec));
  msg.dump(log, "reply");

  const size_t userLen = user.toBytes().size();
  const size_t domLen = 4 + dom.toBytes().size();
  const size_t proxyLen = proxy.toBytes().size();
  EXPECT_THAT(r->lines(),
              ::testing::ElementsAre(
                  "Dump start, token: SYNCMESSAGE (1), elements: 4 [reply]",
                  "ClientType (1): UINT4:4=0x2 ",
                  "SynUserToken (6): DYNTOKEN:" + std::to_string(userLen) + "=",
                  "   Dump start, token: SYNCUSER (2), elements: 7",
                  "   SyncType (1): UINT4:4=0x101 ",
                  "   User (3): WSTRING:6='bob'",
                  "   Password (4): WSTRING:12='?\?\?'",
                  "   AuthPassword (27): WSTRING:8='?\?\?'",
                  "   OTPEnrollmentData (31): WSTRING:46='?\?\?'",
                  "   SyncAttributes (15): WSTRING_VECTOR:" +
                      std::to_string(user.getBytes(DynElementID{"", 2, DT::BYTEBUFFER, 15}).size()) +
                      "='mail=b@x'; '__authPassword__=?\?\?'; 'OTP_TRUSTED_SESSION_TOKEN=?\?\?'; "
                      "'otp_trusted_session_token=?\?\?'; 'OTP_TRUSTED_SESSION_TOKENS=shown'",
                  "   SignedData (23): BYTEBUFFER:3=",
                  "   Dump TokenID: 2 DONE",
                  "     Dump start, token: DOMAINRESP (4), elements: 1",
                  "     SyncStatus (3): UINT4:4=0x10003 [E_SYNC_SUCCESS {SA_USER_ENABLED SA_USER_PW_SET}]",
                  "     Dump TokenID: 4 DONE",
                  "DomainResponsesToken (9): DYNTOKEN_VECTOR:" + std::to_string(domLen) + "=",
                  "ProxyResponseToken (7): DYNTOKEN:" + std::to_string(proxyLen) + "=",
                  "   Dump start, token: PROXYRESP (3), elements: 2",
                  "   Status (2): UINT4:4=0x13 [ERROR AUTHENTICATION]",
                  "   AuthStatus (3): UINT4:4=0x53 [83]",
                  "   Dump TokenID: 3 DONE",
                  "Dump TokenID: 1 DONE"));
  for (const auto& rec2 : r->got) {
    EXPECT_EQ(rec2.level, 7);
    EXPECT_EQ(rec2.file, "DynToken");
    EXPECT_EQ(rec2.member, "dump");
    EXPECT_EQ(rec2.message.find("s3cret"), std::string::npos);
    EXPECT_EQ(rec2.message.find("hunter2"), std::string::npos);
    EXPECT_EQ(rec2.message.find("AAAA"), std::string::npos);
  }
}

TEST(DynTokenDump, UnnamedTypesAndOtherTokens) {
  // Type byte 200 and an unnamed token: numbers and empty names.
  const DynToken t = recvBytes(rawToken(77, {0x00, 0x02, 200, 0x01, 0x09, 0x00, 0x04, 0x04, 0x04, 'x', 0, 'y', 0}));
  LogDispatcher log;
  auto rec = std::make_unique<DumpRecorder>();
  DumpRecorder* r = rec.get();
  log.addTarget(std::move(rec));
  t.dump(log, 2, "");
  EXPECT_THAT(r->lines(), ::testing::ElementsAre("  Dump start, token:  (77), elements: 2", "   (2): 200:1=",
                                                 "   (4): WSTRING:4='xy'", "  Dump TokenID: 77 DONE"));
}

// --- nesting

constexpr int kBound = DynToken::kMaxNestingDepth;

// Down the chain by the getters: the leaf's text, or the error that stopped the walk.
std::string walkToLeaf(DynToken t) {
  while (t.getID() == 1) {
    t = t.has(SM::eSyncUserToken) ? t.getDynToken(SM::eSyncUserToken)
                                  : t.getDynTokenArray(SM::eDomainResponsesToken).at(0);
  }
  return t.getString(SU::eUser, true);
}

TEST(DynTokenNesting, BoundHoldsForEveryKindOfNesting) {
  const struct {
    const char* what;
    test::Nesting kind;
  } kinds[] = {{"tokens in tokens", test::Nesting::kTokens},
               {"lists in lists", test::Nesting::kLists},
               {"lists and tokens", test::Nesting::kMixed}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const DynToken t = recvBytes(test::nestedTokenBytes(kBound, k.kind));
    EXPECT_EQ(walkToLeaf(t), "leaf");
    LogDispatcher log;
    auto rec = std::make_unique<DumpRecorder>();
    const DumpRecorder* r = rec.get();
    log.addTarget(std::move(rec));
    t.dump(log, "");
    const auto lines = r->lines();
    size_t starts = 0, leafAt = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("Dump start, token: ") != std::string::npos) ++starts;
      if (lines[i].find("='leaf'") != std::string::npos) leafAt = i;
      EXPECT_EQ(lines[i].find("Token nesting"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(starts, static_cast<size_t>(kBound));
    EXPECT_EQ(lines.size(), 3u * kBound);  // start, one element, done
    EXPECT_NE(leafAt, 0u);

    // One level more is refused when read, whatever walks it afterwards.
    try {
      recvBytes(test::nestedTokenBytes(kBound + 1, k.kind));
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Token nesting too deep: more than 16 levels");
    }
  }
}

TEST(DynTokenNesting, ListDepthIsKnownBeforeTheirHashesAreChecked) {
  // Lists are verified when read, yet a list past the bound is refused at once:
  // the depth comes from the framing. 20,000 levels make about 0.8 MB.
  for (const auto kind : {test::Nesting::kLists, test::Nesting::kMixed}) {
    const Bytes deep = test::nestedTokenBytes(20000, kind, false);
    EXPECT_LT(deep.size(), size_t{DynToken::kMaxBodyLength});
    try {
      recvBytes(deep);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Token nesting too deep: more than 16 levels");
    }
  }
  // Within the bound, a list of broken tokens still fails only when read.
  const DynToken t = recvBytes(test::nestedTokenBytes(kBound, test::Nesting::kLists, false));
  try {
    t.getDynTokenArray(SM::eDomainResponsesToken);
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Illegal hash");
  }
  LogDispatcher log;
  auto rec = std::make_unique<DumpRecorder>();
  const DumpRecorder* r = rec.get();
  log.addTarget(std::move(rec));
  t.dump(log, "");
  ASSERT_EQ(r->lines().size(), 3u);
  EXPECT_THAT(r->lines()[1], ::testing::EndsWith("=Illegal hash"));
}

TEST(DynTokenNesting, NestedTokensKnowTheirLevel) {
  // A chain at the bound under an element whose type byte does not say so is
  // read; decoding it as a token puts it one level lower, past the bound.
  const Bytes chain = test::nestedTokenBytes(kBound, test::Nesting::kTokens);
  DynToken holder(1);
  holder.setBytes(DynElementID{"raw", 1, DT::BYTEBUFFER, 6}, chain);
  const DynToken read = recvBytes(holder.toBytes());
  EXPECT_THROW(
      {
        try {
          read.getDynToken(SM::eSyncUserToken);
        } catch (const FormatError& e) {
          EXPECT_STREQ(e.what(), "Token nesting too deep: more than 16 levels");
          throw;
        }
      },
      FormatError);
  // The same chain one level shorter, reached step by step, ends at the leaf.
  DynToken shorter(1);
  shorter.setBytes(DynElementID{"raw", 1, DT::BYTEBUFFER, 6},
                   test::nestedTokenBytes(kBound - 1, test::Nesting::kTokens));
  EXPECT_EQ(walkToLeaf(recvBytes(shorter.toBytes())), "leaf");
}

TEST(DynTokenNesting, SettersDoNotBuildPastTheBound) {
  DynToken t = recvBytes(test::nestedTokenBytes(kBound, test::Nesting::kMixed));
  struct Case {
    const char* what;
    std::function<void(DynToken&)> set;
  } cases[] = {
      {"token", [&](DynToken& o) { o.setDynToken(SM::eSyncUserToken, t); }},
      {"list", [&](DynToken& o) { o.setDynTokenArray(SM::eDomainResponsesToken, std::vector<DynToken>{t}); }},
      {"raw bytes typed as a token", [&](DynToken& o) { o.setBytes(SM::eSyncUserToken, t.toBytes()); }},
  };
  for (const auto& c : cases) {
    DynToken outer(1);
    outer.setUInt(SM::eClientType, 2);
    const Bytes before = outer.toBytes();
    EXPECT_THROW(c.set(outer), RangeError) << c.what;
    EXPECT_TRUE(outer.toBytes() == before) << c.what;
  }
  // One level less fits, and so does the same token put back where it came from.
  DynToken inner = t.getDynTokenArray(SM::eDomainResponsesToken).at(0);
  DynToken outer(1);
  EXPECT_NO_THROW(outer.setDynToken(SM::eSyncUserToken, inner));
  EXPECT_NO_THROW(recvBytes(outer.toBytes()));
}

// --- protected fields

struct KeyRoot {
  test::TempDir dir;
  test::ScopedEnv env{"ASX70_ROOT", dir.path()};
  void key(const std::string& k) {
    std::filesystem::create_directories(dir.file("conf"));
    test::writeFile(dir.file("conf/keys.conf"), "tokenDataKey=" + k + "\n");
  }
};

TEST(DynTokenProtectedField, RoundTripUpToTheWindow) {
  KeyRoot root;  // built-in key
  for (const std::string& text : {std::string("a"), std::string("Geheim!23"), std::string("päss wörd 😀"),
                                  std::string(98, 'x'), std::string(6, 'y')}) {
    const std::string enc = DynToken::dataEncrypt(text);
    EXPECT_NE(enc, text);
    EXPECT_EQ(DynToken::dataDecrypt(enc), text) << text;
  }
  EXPECT_EQ(DynToken::dataEncrypt(""), "");
  EXPECT_EQ(DynToken::dataDecrypt(""), "");
  EXPECT_THROW(DynToken::dataDecrypt(DynToken::dataEncrypt(std::string(99, 'x'))), FormatError);
  EXPECT_THROW(DynToken::dataDecrypt("not base64!"), FormatError);
  EXPECT_THROW(DynToken::dataDecrypt("QUJD"), FormatError);  // 3 bytes: no whole block
}

TEST(DynTokenProtectedField, MatchesOpensslAndFollowsTheKeySetting) {
  KeyRoot root;
  const std::string text = "Geheim!23";
  // Plain bytes: LE byte count, UTF-16LE, zero padding to whole blocks.
  Bytes plain = {18, 0, 0, 0};
  for (char c : text) plain.insert(plain.end(), {static_cast<uint8_t>(c), 0});
  plain.resize(32, 0);
  test::writeFile(root.dir.file("plain.bin"), std::string(plain.begin(), plain.end()));
  const auto viaCli = [&](const std::string& key) {
    std::string hex;
    for (unsigned char c : key) hex += fmt::format("{:02x}", c);
    const auto r = test::run({"openssl", "enc", "-aes-256-cbc", "-K", hex, "-iv", std::string(32, '0'), "-nopad",
                              "-base64", "-A", "-in", root.dir.file("plain.bin")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  const std::string builtIn = DynToken::dataEncrypt(text);
  EXPECT_EQ(builtIn, viaCli("Hq7Lm2Wp9Ts4Kd6Rv1Zb8Nc3Yf5Gj0Ux"));

  root.key("0123456789abcdef0123456789ABCDEF");
  const std::string other = DynToken::dataEncrypt(text);
  EXPECT_EQ(other, viaCli("0123456789abcdef0123456789ABCDEF"));
  EXPECT_NE(other, builtIn);
  EXPECT_EQ(DynToken::dataDecrypt(other), text);
}

TEST(DynTokenProtectedField, CipherStepArguments) {
  const Bytes key(32, 1), iv(16, 0), cipher(16, 2);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"plain", [&] { DynToken::EncryptStringToBytes_Aes("", key, iv); }, "plainText"},
      {"key", [&] { DynToken::EncryptStringToBytes_Aes("x", {}, iv); }, "Key"},
      {"iv", [&] { DynToken::EncryptStringToBytes_Aes("x", key, {}); }, "IV"},
      {"cipher", [&] { DynToken::DecryptStringFromBytes_Aes({}, key, iv); }, "cipherText"},
      {"dkey", [&] { DynToken::DecryptStringFromBytes_Aes(cipher, {}, iv); }, "Key"},
      {"div", [&] { DynToken::DecryptStringFromBytes_Aes(cipher, key, {}); }, "IV"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  EXPECT_THROW(DynToken::EncryptStringToBytes_Aes("x", Bytes(20, 1), iv), RangeError);
  EXPECT_EQ(DynToken::EncryptStringToBytes_Aes("abcdef", key, iv).size(), 16u);  // 4 + 12 bytes: one block
  EXPECT_EQ(DynToken::EncryptStringToBytes_Aes("abcdefg", key, iv).size(), 32u);
}

}  // namespace
}  // namespace asx

/*
 * Builds TLS messages and records octet by octet and compares what TlsHandshake makes of them with
 * expected octets, text or a FormatError. The helpers nest as the protocol does: a body goes into
 * message, messages are joined with concat, and record puts the result into a fragment. Real
 * certificates come from the shared test PKI, so the subject names printed are known. The early
 * tests take the record, message and parser functions one at a time; the last two run rewrap over
 * whole flights, good and cut.
 */
#include "radiusgw/TlsHandshake.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>

#include "common/util/Error.h"
#include "tests/support/TestPki.h"

namespace asx::NaxRadius {
namespace {

using Bytes = std::vector<uint8_t>;
using HT = TlsHandshake::HandshakeType;

// The length is 24 bits and leaves out the 4 octet header, so an empty body gives a message of 4
// octets.
Bytes message(uint8_t type, const Bytes& body) {
  Bytes m{type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
          static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A record has just 16 bits for the length, so fragment must stay below 65536 octets. It is not
// split here, unlike in TlsRecordLayerWrap.
Bytes record(uint8_t content, const Bytes& fragment) {
  Bytes r{content, 3, 3, static_cast<uint8_t>(fragment.size() >> 8), static_cast<uint8_t>(fragment.size())};
  r.insert(r.end(), fragment.begin(), fragment.end());
  return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The body is 43 octets plus the session id, so the message is 47 with no id and 49 with an id of
// two. Random counts from 00 to 1F and the id from A0 up, which makes an octet read from the wrong
// offset show in the printed text.
Bytes serverHelloBody(uint8_t sessionIdLength) {
  Bytes b{3, 3};
  for (uint8_t i = 0; i < 32; ++i) b.push_back(i);
  b.push_back(sessionIdLength);
  for (uint8_t i = 0; i < sessionIdLength; ++i) b.push_back(0xA0 + i);
  b.insert(b.end(), {0xC0, 0x30, 0x00});
  b.insert(b.end(), {0xFF, 0x01, 0x00, 0x01, 0x00});  // an extension, not read
  return b;
}

Bytes derOf(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it belongs to the caller and has
  // to go back through OPENSSL_free.
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

void put24(Bytes& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

// Lengths nest: 24 bits before every certificate, and 24 more for the whole list, which count
// those inner length octets too.
Bytes certificateBody(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const Bytes& c : certs) {
    put24(list, c.size());
    list.insert(list.end(), c.begin(), c.end());
  }
  Bytes b;
  put24(b, list.size());
  b.insert(b.end(), list.begin(), list.end());
  return b;
}

TEST(TlsHandshake, RecordUnwrapTakesTheFirstCompleteRecordOnly) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  };
  // An empty want covers both a record that is incomplete and one whose fragment is empty; the
  // function does not tell them apart.
  const Case cases[] = {
      {"empty", {}, {}},
      {"four octets", {22, 3, 3, 0}, {}},
      {"empty fragment", {22, 3, 3, 0, 0}, {}},
      {"whole", {22, 3, 3, 0, 2, 7, 8}, {7, 8}},
      {"cut short", {22, 3, 3, 0, 3, 7, 8}, {}},
      {"a second record follows", {22, 3, 3, 0, 1, 7, 21, 3, 3, 0, 1, 9}, {7}},
      {"type and version ignored", {99, 1, 2, 0, 1, 5}, {5}},
  };
  for (const Case& c : cases) EXPECT_EQ(TlsHandshake::TlsRecordLayerUnwrap(c.in), c.want) << c.name;
}

TEST(TlsHandshake, RecordWrapSplitsAMessageLongerThanOneRecord) {
  EXPECT_EQ(TlsHandshake::TlsRecordLayerWrap(Bytes{1, 2}), (Bytes{22, 3, 3, 0, 2, 1, 2}));
  // One octet more than fits in a record. The first header carries 0x4000, which is 16384, and the
  // second starts at 5 + 16384 = 16389 with length 1.
  const Bytes big(16385, 0x5A);
  const Bytes w = TlsHandshake::TlsRecordLayerWrap(big);
  ASSERT_EQ(w.size(), 16385u + 10);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), (Bytes{22, 3, 3, 0x40, 0x00}));
  EXPECT_EQ(Bytes(w.begin() + 16389, w.begin() + 16394), (Bytes{22, 3, 3, 0, 1}));
}

TEST(TlsHandshake, HandshakePacketsAndTypes) {
  // Messages of 7 and 4 octets, then two stray ones. pos goes to 7 and 11 and stays there, as two
  // octets cannot hold a header.
  const Bytes frag = concat({message(2, {1, 2, 3}), message(14, {}), {11, 0}});
  size_t pos = 0;
  EXPECT_EQ(TlsHandshake::getHandshakePacket(frag, pos), message(2, {1, 2, 3}));
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(TlsHandshake::getHandshakePacket(frag, pos), message(14, {}));
  EXPECT_EQ(TlsHandshake::getHandshakePacket(frag, pos), Bytes{}) << "fewer than four octets left";
  EXPECT_EQ(pos, 11u);
  size_t at = 0;
  // The header announces 9 octets and a single one follows.
  EXPECT_THROW(TlsHandshake::getHandshakePacket(Bytes{2, 0, 0, 9, 1}, at), FormatError);

  const std::pair<Bytes, HT> types[] = {{{}, HT::None},           {{1}, HT::ClientHello},
                                        {{2}, HT::ServerHello},   {{11}, HT::Certificate},
                                        {{12}, HT::ServerKeyExchange}, {{13}, HT::CertificateRequest},
                                        {{14}, HT::HelloDone},    {{16}, HT::None},
                                        {{20}, HT::None}};
  for (const auto& [m, t] : types) EXPECT_EQ(TlsHandshake::getHandshakeType(m), t) << int(m.empty() ? -1 : m[0]);
}

TEST(TlsHandshake, ServerHelloParsesAndPrints) {
  const Bytes m = message(2, serverHelloBody(2));
  // Starts at 5 to show that the message's 49 octets are added to what is there, giving 54.
  size_t consumed = 5;
  auto h = TlsHandshake::ServerHello::fromBytes(m, 0, consumed);
  ASSERT_TRUE(h);
  EXPECT_EQ(consumed, 5 + m.size());
  EXPECT_EQ(h->toString(),
            "ServerHello version 0303 cipherSuite C030 compressionMethod 00 sessionID A0-A1 random "
            "00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10-11-12-13-14-15-16-17-18-19-1A-1B-1C-1D-1E-1F");
  size_t none = 0;
  EXPECT_FALSE(TlsHandshake::ServerHello::fromBytes(message(11, {}), 0, none));
  // Too short for its fields, or for its own length.
  Bytes cut = message(2, serverHelloBody(32));
  cut.resize(60);
  // Makes the shortened message agree with its own length, 4 + 56 = 60, so it passes that check
  // and fails on its fields: a 32 octet session id needs 74.
  cut[3] = 56;
  EXPECT_THROW(TlsHandshake::ServerHello::fromBytes(cut, 0, none), FormatError);
  // A bare header that announces 256 octets fails on the message length, before any field is
  // looked at.
  EXPECT_THROW(TlsHandshake::ServerHello::fromBytes(Bytes{2, 0, 1, 0}, 0, none), FormatError);
}

TEST(TlsHandshake, CertificateListNamesEverySubject) {
  const test::TestPki& pki = test::TestPki::shared();
  // The third entry is no DER certificate. It is still kept in the list, and toString prints it as
  // an empty pair of quotes.
  const std::vector<Bytes> certs = {derOf(pki.serverPem()), derOf(pki.caPem()), {1, 2, 3}};
  const Bytes m = message(11, certificateBody(certs));
  size_t consumed = 0;
  auto c = TlsHandshake::Certificate::fromBytes(m, 0, consumed);
  ASSERT_TRUE(c);
  EXPECT_EQ(consumed, m.size());
  ASSERT_EQ(c->certificates.size(), 3u);
  EXPECT_EQ(c->certificates[0], certs[0]);
  // The list length is the message less 7 octets: 4 of header and the 3 that hold the length.
  EXPECT_EQ(c->toString(), "Certificates " + std::to_string(m.size() - 7) + " 'CN=localhost' 'CN=Test CA' ''");
  Bytes cut = m;
  cut[9] = 0xFF;  // the first certificate's length runs past the message
  EXPECT_THROW(TlsHandshake::Certificate::fromBytes(cut, 0, consumed), FormatError);
  // Seventeen certificates of one octet each. They need not be valid DER, because fromBytes
  // applies the limit without parsing them.
  const Bytes many = message(11, certificateBody(std::vector<Bytes>(TlsHandshake::kMaxCertificates + 1, Bytes{1})));
  EXPECT_THROW(TlsHandshake::Certificate::fromBytes(many, 0, consumed), FormatError);
}

TEST(TlsHandshake, RewrapPutsEveryHandshakeMessageInARecordOfItsOwn) {
  const Bytes hello = message(2, serverHelloBody(0));
  const Bytes cert = message(11, certificateBody({derOf(test::TestPki::shared().serverPem())}));
  const Bytes done = message(14, {});
  const Bytes alert = record(21, {2, 40});
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  };
  // The first three flights carry the same messages in different records, so they must come out
  // identical. In the third, the first 100 octets of the certificate message share a record with
  // the hello and the rest arrives with the done message.
  const Case cases[] = {
      {"one record of three messages", record(22, concat({hello, cert, done})),
       concat({record(22, hello), record(22, cert), record(22, done)})},
      {"one record each (as OpenSSL writes)", concat({record(22, hello), record(22, cert), record(22, done)}),
       concat({record(22, hello), record(22, cert), record(22, done)})},
      {"a message over two records",
       concat({record(22, concat({hello, Bytes(cert.begin(), cert.begin() + 100)})),
               record(22, concat({Bytes(cert.begin() + 100, cert.end()), done}))}),
       concat({record(22, hello), record(22, cert), record(22, done)})},
      {"another kind of record kept", concat({record(22, concat({hello, done})), alert}),
       concat({record(22, hello), record(22, done), alert})},
  };
  const std::string summary = "ServerHello (" + std::to_string(hello.size()) + ") Certificate (" +
                              std::to_string(cert.size()) + ") HelloDone (4)";
  for (const Case& c : cases) {
    auto r = TlsHandshake::rewrap(c.in);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->bytes, c.want) << c.name;
    // The flight with the alert has no Certificate message, so its summary is shorter and it gives
    // one text in details, not two.
    if (std::string(c.name) != "another kind of record kept") {
      EXPECT_EQ(r->summary, summary) << c.name;
      ASSERT_EQ(r->details.size(), 2u) << c.name;
      // rfind with position 0 looks at the very start alone, so this asks whether the text begins
      // with these words.
      EXPECT_EQ(r->details[0].rfind("ServerHello version 0303 cipherSuite C030", 0), 0u) << r->details[0];
      EXPECT_EQ(r->details[1].rfind("Certificates ", 0), 0u);
      EXPECT_NE(r->details[1].find("'CN=localhost'"), std::string::npos);
    }
  }
}

TEST(TlsHandshake, RewrapRefusesCutOctets) {
  const Bytes hello = message(2, serverHelloBody(0));
  // Without one complete record at the start the answer is an empty optional. The cases below
  // begin with a complete record, and what is wrong further on throws.
  EXPECT_FALSE(TlsHandshake::rewrap(Bytes{22, 3, 3}));
  EXPECT_FALSE(TlsHandshake::rewrap(Bytes{22, 3, 3, 0, 9, 1}));
  // The last case is framed correctly, a 6 octet message in a full record. It fails because rewrap
  // parses a ServerHello to describe it, and that takes at least 39 octets.
  const Bytes cases[] = {
      concat({record(22, hello), {22, 3}}),                                  // a second header cut short
      concat({record(22, hello), {22, 3, 3, 0, 9, 1}}),                      // a second record cut short
      record(22, Bytes(hello.begin(), hello.end() - 1)),                     // a message cut short at the end
      concat({record(22, Bytes(hello.begin(), hello.begin() + 10)), record(21, {2, 40})}),  // by another record
      record(22, message(2, {3, 3})),                                        // a ServerHello too short
  };
  for (const Bytes& c : cases) EXPECT_THROW(TlsHandshake::rewrap(c), FormatError) << c.size();
}

}  // namespace
}  // namespace asx::NaxRadius

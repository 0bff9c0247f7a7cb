/*
 * Drives the relay in memory, from single steps with a prepared entry up to full handshakes
 * against a TLS client. The fixture plays the worker: it sets the identifier, calls the handler
 * and keeps the entry between calls, while its helpers split client messages and collect server
 * fragments. Checks cover the kind of answer, the exact octets, the state left in the entry, the
 * number of live engines and the recorded log lines. Tests that loop over cases replace the entry
 * each time, so no handshake state leaks from one case to the next.
 */
#include "radiusgw/TtlsRelay.h"

#include <gtest/gtest.h>

#include "common/log/Log.h"
#include "common/util/Error.h"
#include "radiusgw/TtlsServerEngine.h"
#include "radiusgw/TtlsTestClient.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"

namespace asx::NaxRadius {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = NaxRadiusGateway::StateCacheEntryTTLS;
using HS = Entry::HandshakeState;
using Kind = TtlsRelay::Answer::Kind;

constexpr uint8_t L = EAPMessage::kFlagLength, M = EAPMessage::kFlagMoreFragments;

// An EAP-TTLS Response as the gateway parses it from the wire.
EAPMessage response(uint8_t id, uint8_t flags, Bytes data = {}, int32_t tlsLength = 0) {
  EAPMessage m;
  // Code 2 is an EAP Response and type 21 is EAP-TTLS.
  m.code = 2;
  m.identifier = id;
  m.type = 21;
  m.flags = flags;
  m.tlsMessageLength = tlsLength;
  m.data = std::move(data);
  return *EAPMessage::fromBytes(m.toBytesWithData());
}

// The EAP-Request a challenge carries, and its octets.
Bytes eapOctets(const TtlsRelay::Answer& a) {
  Bytes out;
  // A long EAP message is split over several attributes, so their values are joined in the order
  // in which they stand.
  for (const auto& attr : a.attributes)
    if (attr.type() == RadiusAttributeType::EAP_MESSAGE) out.insert(out.end(), attr.value().begin(), attr.value().end());
  return out;
}
// Needs an answer that carries a complete EAP message, since the parsed result is dereferenced
// without a test. Check the kind of the answer first.
EAPMessage eapOf(const TtlsRelay::Answer& a) { return *EAPMessage::fromBytes(eapOctets(a)); }
// Returns no octets when the answer has no State attribute, as with a rejection.
Bytes stateOf(const TtlsRelay::Answer& a) {
  for (const auto& attr : a.attributes)
    if (attr.type() == RadiusAttributeType::STATE) return Bytes(attr.value().begin(), attr.value().end());
  return {};
}

class TtlsRelayTest : public ::testing::Test {
 protected:
  TtlsRelayTest() {
    auto r = std::make_unique<test::SharedRecorder>();
    // Taken before ownership moves to the log; the pointer stays usable as long as the log keeps
    // its target.
    rec = r.get();
    log.addTarget(std::move(r));
    settings.p12File = pki.serverP12();
    settings.p12Password = pki.password();
  }
  // As the worker does: the entry takes the identifier of the message it answers.
  TtlsRelay::Answer send(const EAPMessage& m) {
    // The relay numbers its next request from this value. After a challenge the entry holds that
    // request's identifier, which is why callers can pass entry->identifier for the following
    // response.
    entry->identifier = m.identifier;
    return TtlsRelay::handle(m, *entry, settings, log);
  }
  // A client message in fragments of size octets (whole when size is 0); every
  // fragment but the last must be acknowledged. Returns the last answer.
  TtlsRelay::Answer sendClient(const Bytes& data, size_t size) {
    if (size == 0 || data.size() <= size) return send(response(entry->identifier, 0, data));
    // Runs until one of the returns. A message of 250 octets in fragments of 100 goes out from
    // offsets 0, 100 and 200 with flags L and M, then M, then none; the length 250 is given on the
    // first alone.
    for (size_t at = 0;; at += size) {
      // A remainder equal to size is already the last fragment, so 200 octets in hundreds make two
      // fragments and no empty third.
      const bool last = data.size() - at <= size;
      const Bytes part(data.begin() + at, data.begin() + (last ? data.size() : at + size));
      TtlsRelay::Answer a = send(response(entry->identifier, (at == 0 ? L : 0) | (last ? 0 : M), part,
                                          at == 0 ? static_cast<int32_t>(data.size()) : 0));
      if (last) return a;
      EXPECT_EQ(a.kind, Kind::Challenge);
      // Code 1 (Request), the identifier, the length 6 in two octets, type 21 and no flags.
      EXPECT_EQ(eapOctets(a), (Bytes{1, entry->identifier, 0, 6, 21, 0})) << "an acknowledgement";
      // EXPECT does not stop the helper, so it leaves by itself instead of sending more fragments
      // into a refused conversation.
      if (a.kind != Kind::Challenge) return a;
    }
  }
  // Acknowledges server fragments until the last; returns the flight.
  Bytes receiveFlight(TtlsRelay::Answer a) {
    Bytes flight;
    // The bound keeps a relay that never drops the M flag from looping forever; 64 fragments leave
    // room for 64 * 994 = 63616 octets.
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(a.kind, Kind::Challenge);
      const EAPMessage m = eapOf(a);
      // The length field must announce the whole flight on each fragment, not the size of the
      // piece.
      EXPECT_EQ(m.tlsMessageLength, entry->tlsMessageLength);
      flight.insert(flight.end(), m.data.begin(), m.data.end());
      if (!(m.flags & M)) return flight;
      // An empty response without flags, under the identifier of the fragment received, asks for
      // the next one.
      a = send(response(m.identifier, 0));
    }
    ADD_FAILURE() << "no last fragment";
    return flight;
  }

  const test::TestPki& pki = test::TestPki::shared();
  LogDispatcher log;
  test::SharedRecorder* rec = nullptr;
  TtlsRelay::Settings settings;
  // Held by pointer so that a test can put a fresh entry in its place for the next case.
  std::unique_ptr<Entry> entry = std::make_unique<Entry>();
};

// Response 7 must be answered by request 8: code 1, identifier 8, length 6, type 0x15 (21) and the
// S flag 0x20. Those six octets fit one EAP-Message attribute, and the State makes the second.
TEST_F(TtlsRelayTest, TheStartChallengeIsSixOctetsUnderAFreshState) {
  const std::string before = entry->state;
  TtlsRelay::Answer a = send(response(7, 0));
  ASSERT_EQ(a.kind, Kind::Challenge);
  ASSERT_EQ(a.attributes.size(), 2u);
  EXPECT_EQ(a.attributes[0].type(), RadiusAttributeType::EAP_MESSAGE);
  EXPECT_EQ(eapOctets(a), (Bytes{0x01, 0x08, 0x00, 0x06, 0x15, 0x20}));
  EXPECT_EQ(stateOf(a).size(), 16u);
  // The State sent must be the one the entry now carries, or the client's next request would not
  // lead back to it.
  EXPECT_EQ(stateOf(a), entry->stateToBytes());
  EXPECT_NE(entry->state, before);
  EXPECT_EQ(entry->identifier, 8);
  EXPECT_EQ(entry->handshakeState, HS::StartTls);
  EXPECT_EQ(entry->traceDetails(), ", handshakeState StartTls, toSend 0");
}

// Starts in ServerHello with a made-up flight, so the cutting is tested without an engine. The
// sizes sit on either side of the multiples of 994: 1988 fills two fragments, 1989 needs a third
// for one octet.
TEST_F(TtlsRelayTest, TheServerFlightGoesOutIn994OctetFragments) {
  struct Case {
    size_t flight;
    std::vector<std::pair<uint8_t, size_t>> fragments;  // flags, data octets
  };
  const Case cases[] = {
      {1, {{L, 1}}},
      {994, {{L, 994}}},
      {995, {{L | M, 994}, {L, 1}}},
      {1988, {{L | M, 994}, {L, 994}}},
      {1989, {{L | M, 994}, {L | M, 994}, {L, 1}}},
  };
  for (const Case& c : cases) {
    Entry e;
    e.identifier = 40;
    e.handshakeState = HS::ServerHello;
    for (size_t i = 0; i < c.flight; ++i) e.toSend.push_back(static_cast<uint8_t>(i));
    // Set by hand, as the ClientHello step that normally stores the total is skipped.
    e.tlsMessageLength = static_cast<int32_t>(c.flight);
    Bytes got;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      SCOPED_TRACE(testing::Message() << c.flight << " octets, fragment " << i);
      const std::string state = e.state;
      TtlsRelay::Answer a = TtlsRelay::handle(response(e.identifier, 0), e, settings, log);  // the acknowledgement
      ASSERT_EQ(a.kind, Kind::Challenge);
      const EAPMessage m = eapOf(a);
      EXPECT_EQ(m.flags, c.fragments[i].first);
      EXPECT_EQ(m.data.size(), c.fragments[i].second);
      EXPECT_EQ(m.tlsMessageLength, static_cast<int32_t>(c.flight));
      EXPECT_EQ(m.identifier, e.identifier);
      EXPECT_NE(e.state, state);
      // Ten octets precede the data: four of EAP header, one type, one flags and four of TLS
      // message length.
      const size_t octets = 10 + c.fragments[i].second;
      // Adding 252 rounds the division up: 1004 octets give 1256 / 253 = 4 attributes, 11 octets
      // give one, and the State is added to either.
      EXPECT_EQ(a.attributes.size(), (octets + 252) / 253 + 1) << "EAP-Message attributes of 253, then the State";
      got.insert(got.end(), m.data.begin(), m.data.end());
      const bool last = i + 1 == c.fragments.size();
      EXPECT_EQ(e.handshakeState, last ? HS::ChangeCipher : HS::ServerHello);
      EXPECT_EQ(a.afterSend, last ? std::vector<std::string>{"ServerHello transmit done."} : std::vector<std::string>{});
    }
    EXPECT_TRUE(e.toSend.empty());
    EXPECT_EQ(got.size(), c.flight);
    // The octets count up modulo 256, so the last one tells whether the end of the flight arrived:
    // for 995 octets it is 994 mod 256 = 226.
    EXPECT_EQ(got.back(), static_cast<uint8_t>(c.flight - 1));
  }
  // 1004 octets of EAP: four attributes of 253, 253, 253 and 245.
  Entry e;
  // The step is called directly here; it looks at toSend and does not ask for a particular
  // handshakeState.
  e.toSend.assign(994, 0);
  TtlsRelay::Answer a = TtlsRelay::sendServerHello(e);
  ASSERT_EQ(a.attributes.size(), 5u);
  EXPECT_EQ(a.attributes[3].value().size(), 245u);
}

// Client messages that cannot be reassembled end the conversation; steps
// before the bad one are acknowledged.
TEST_F(TtlsRelayTest, HostileClientFragmentsAreRefused) {
  // One client message: its flags, the length it announces and how many data octets it really
  // holds.
  struct Step {
    uint8_t flags;
    int32_t tlsLength;
    size_t octets;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Kind last;
    const char* line;
  };
  // A small bound lets the cases step just past it, with 65 octets announced in one and 65 sent
  // whole in another.
  settings.maxClientMessage = 64;
  const Case cases[] = {
      {"a fragment without the start", {{M, 0, 10}}, Kind::Reject, "a fragment without the start of its message"},
      {"a length beyond the bound", {{L | M, 65, 10}}, Kind::Reject, "a message length of 65 (at most 64)"},
      {"a negative length", {{L | M, -1, 10}}, Kind::Reject, "a message length of -1"},
      {"a first fragment holding all", {{L | M, 10, 10}}, Kind::Reject, "a first fragment that holds the whole length"},
      {"an empty fragment", {{L | M, 20, 0}}, Kind::Reject, "an empty fragment"},
      {"more fragments beyond the length", {{L | M, 20, 10}, {M, 0, 10}}, Kind::Reject,
       "fragments beyond the announced length"},
      {"a last fragment short of the length", {{L | M, 20, 10}, {0, 0, 9}}, Kind::Reject,
       "fragments of 19 octets for a message of 20"},
      {"a last fragment past the length", {{L | M, 20, 10}, {0, 0, 11}}, Kind::Reject,
       "fragments of 21 octets for a message of 20"},
      {"a whole message beyond the bound", {{0, 0, 65}}, Kind::Reject, "a message of 65 octets (at most 64)"},
      {"no TLS record", {{0, 0, 4}}, Kind::None, "Empty TlsRecordLayer!"},
      {"fragments of no TLS record", {{L | M, 6, 3}, {0, 0, 3}}, Kind::None, "Empty TlsRecordLayer!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry = std::make_unique<Entry>();
    entry->handshakeState = HS::StartTls;
    TtlsRelay::Answer a;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // The filler 0x16 is the TLS handshake record type, yet no whole record results. Four octets
      // are less than a five-octet record header, and six would be a header declaring 0x1616 =
      // 5654 octets with one present.
      a = send(response(entry->identifier, s.flags, Bytes(s.octets, 0x16), s.tlsLength));
      if (i + 1 < c.steps.size()) {
        ASSERT_EQ(a.kind, Kind::Challenge);
      }
    }
    EXPECT_EQ(a.kind, c.last);
    // Refused fragments are logged at level 3, a missing TLS record at level 1. The zero timeout
    // asks for a line that is there as soon as the handler has returned.
    EXPECT_TRUE(rec->waitFor(c.last == Kind::None ? 1 : 3, c.line, std::chrono::milliseconds(0)));
    // Neither a refusal nor a missing record may leave a partial message behind, and the engine is
    // not started before a record was found.
    EXPECT_TRUE(entry->reassembly.empty());
    EXPECT_FALSE(entry->engine);
  }
}

// Runs the handshake with whole and with split client messages, and once with a damaged end. The
// answer is a rejection in all three, so the log is what tells success from failure.
TEST_F(TtlsRelayTest, AClientReachesTheFinishedExchangeThenTheConversationIsRejected) {
  struct Case {
    const char* name;
    size_t clientFragment;  // 0: whole messages
    bool corruptFinished;
  };
  const Case cases[] = {{"whole messages", 0, false}, {"client fragments of 100", 100, false},
                        {"a corrupted Finished", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry = std::make_unique<Entry>();
    // The count covers the whole process, so the checks compare with this starting value and not
    // with zero.
    const int64_t engines = TtlsServerEngine::live();
    ASSERT_EQ(send(response(1, 0)).kind, Kind::Challenge);
    radiustest::TtlsTestClient client(pki.caPem());
    const Bytes hello = client.step();
    // The hello must exceed the fragment size of the second case, or that case would send it
    // whole.
    ASSERT_GT(hello.size(), 100u);
    TtlsRelay::Answer first = sendClient(hello, c.clientFragment);
    ASSERT_EQ(first.kind, Kind::Challenge);
    EXPECT_EQ(first.afterSend.front(), "SslStream has data available to read.");
    // The engine has to outlive the request, because the client's second flight continues the same
    // session.
    EXPECT_EQ(TtlsServerEngine::live(), engines + 1);
    const Bytes flight = receiveFlight(first);
    EXPECT_EQ(flight.size(), static_cast<size_t>(entry->tlsMessageLength));
    EXPECT_GT(flight.size(), TtlsRelay::kFragment) << "the certificate chain needs more than one fragment";
    EXPECT_EQ(entry->handshakeState, HS::ChangeCipher);
    Bytes second = client.step(flight);
    ASSERT_FALSE(client.failed());
    EXPECT_EQ(client.verifyResult(), X509_V_OK);
    EXPECT_EQ(client.version(), TLS1_2_VERSION);
    // The last octet belongs to the encrypted Finished record, so changing one bit makes its
    // integrity check fail in the engine.
    if (c.corruptFinished) second.back() ^= 0x01;
    EXPECT_EQ(sendClient(second, c.clientFragment).kind, Kind::Reject);
    EXPECT_FALSE(entry->engine);
    EXPECT_EQ(TtlsServerEngine::live(), engines);
    const int level = c.corruptFinished ? 1 : 7;
    EXPECT_TRUE(rec->waitFor(level, c.corruptFinished ? "TLS handshake failed" : "EAP-TTLS handshake completed",
                             std::chrono::milliseconds(0)));
  }
  // These lines may come from any of the cases above, since the recorder is shared by the whole
  // test.
  EXPECT_TRUE(rec->waitFor(7, "Received a Tls ClientHello (", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, "Sending TLS handshake packages: ServerHello (", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, ") Certificate (", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, ") ServerKeyExchange (", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, "HelloDone (4); ", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, "'CN=localhost' 'CN=Test CA'", std::chrono::milliseconds(0)));
  EXPECT_TRUE(rec->waitFor(7, "ServerHello version 0303 cipherSuite ", std::chrono::milliseconds(0)));
  // The PKCS#12 password must not turn up in any recorded line.
  EXPECT_EQ(rec->count(pki.password()), 0u);
}

TEST_F(TtlsRelayTest, TheServerOffersOnlyTls12) {
  // A client that accepts nothing below TLS 1.3 gets no flight: the engine fails on its ClientHello.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The call cannot finish without a server. It is made for its side effect, the ClientHello left
  // in the outgoing buffer, so its result is ignored.
  SSL_do_handshake(ssl);
  Bytes hello(BIO_ctrl_pending(out));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  // Frees the two buffers as well, which SSL_set_bio handed over to the connection.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  entry->handshakeState = HS::StartTls;
  const int64_t engines = TtlsServerEngine::live();
  EXPECT_THROW(send(response(1, 0, hello)), Error);
  EXPECT_FALSE(entry->engine);
  // The relay frees the engine before it throws, so the count must be back at its earlier value.
  EXPECT_EQ(TtlsServerEngine::live(), engines);
}

TEST_F(TtlsRelayTest, ACertificateThatCannotBeOpenedEndsTheRequestWithoutAnswer) {
  radiustest::TtlsTestClient client(pki.caPem());
  const Bytes hello = client.step();
  struct Case {
    std::string file, password;
  };
  // A wrong password, a file that does not exist and a PEM file where PKCS#12 is expected: the
  // second already stops at the file status, the others at loading.
  const Case cases[] = {{pki.serverP12(), "not-the-password"}, {pki.file("missing.p12"), pki.password()},
                        {pki.caPem(), pki.password()}};
  for (const Case& c : cases) {
    entry = std::make_unique<Entry>();
    entry->handshakeState = HS::StartTls;
    settings.p12File = c.file;
    settings.p12Password = c.password;
    EXPECT_THROW(send(response(1, 0, hello)), Error) << c.file << " " << c.password;
    // The context is made before the engine, so a failure there leaves the entry without one.
    EXPECT_FALSE(entry->engine);
  }
}

TEST_F(TtlsRelayTest, ConversationsBeyondTheEngineBoundAreRejected) {
  radiustest::TtlsTestClient client(pki.caPem());
  const Bytes hello = client.step();
  Entry held;  // one conversation holds an engine
  held.handshakeState = HS::StartTls;
  ASSERT_EQ(TtlsRelay::handle(response(1, 0, hello), held, settings, log).kind, Kind::Challenge);
  // Setting the bound to the current count makes the next engine one too many, however many others
  // the process holds.
  settings.maxEngines = TtlsServerEngine::live();
  entry->handshakeState = HS::StartTls;
  EXPECT_EQ(send(response(1, 0, hello)).kind, Kind::Reject);
  EXPECT_TRUE(rec->waitFor(3, "EAP-TTLS conversation refused", std::chrono::milliseconds(0)));
  EXPECT_FALSE(entry->engine);
}

TEST_F(TtlsRelayTest, StatesWithNothingToSendAreRejected) {
  // Each state lacks what it needs: ServerHello has an empty toSend, HandshakeCompleted has no
  // further step and ChangeCipher has no engine.
  for (HS s : {HS::ServerHello, HS::HandshakeCompleted, HS::ChangeCipher}) {
    entry = std::make_unique<Entry>();
    entry->handshakeState = s;
    // The five octets are the header of a handshake record (type 22, version 3.3) with length 0.
    EXPECT_EQ(send(response(1, 0, Bytes{22, 3, 3, 0, 0})).kind, Kind::Reject) << Entry::stateName(s);
  }
}

}  // namespace
}  // namespace asx::NaxRadius

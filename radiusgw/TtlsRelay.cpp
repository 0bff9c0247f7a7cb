/*
 * Answers EAP-TTLS responses by stepping a state machine whose memory between calls is the state
 * cache entry. The handler picks a step from handshakeState. Client octets are first gathered from
 * their fragments, then fed to the TLS engine kept in the entry; the engine's flight is rewrapped,
 * parked in toSend and sent piece by piece as the client acknowledges. Challenges are all built in
 * one place, which advances the identifier and renews the State, so the entry has changed by the
 * time a challenge is returned.
 */
#include "radiusgw/TtlsRelay.h"

#include <fmt/format.h>

#include "common/log/Log.h"
#include "common/util/Error.h"
#include "radiusgw/TlsHandshake.h"
#include "radiusgw/TtlsServerEngine.h"

namespace asx::NaxRadius {

using NaxRadiusGateway::StateCacheEntryTTLS;
using HS = StateCacheEntryTTLS::HandshakeState;
using Kind = TtlsRelay::Answer::Kind;

namespace {

// Sets just the kind: a rejection leaves here without attributes or afterSend lines.
TtlsRelay::Answer reject() {
  TtlsRelay::Answer a;
  a.kind = Kind::Reject;
  return a;
}

}  // namespace

TtlsRelay::Answer TtlsRelay::handle(const EAPMessage& eap, StateCacheEntryTTLS& entry, const Settings& settings,
                                    const LogDispatcher& log) {
  switch (entry.handshakeState) {
    case HS::None:
      return startTls(entry);
    case HS::StartTls:
    // Both client messages may arrive in fragments, so they share the gathering and part ways only
    // once a message is whole.
    case HS::ChangeCipher: {
      std::vector<uint8_t> whole;
      switch (gather(eap, entry, settings, log, whole)) {
        case Gathered::Refuse: return reject();
        // No flags and no data make this an acknowledgement. handshakeState is left alone, so the
        // next fragment comes back to this same case.
        case Gathered::Acknowledge: return request(entry, 0, {});
        case Gathered::Whole: break;
      }
      if (entry.handshakeState == HS::StartTls) return clientHello(std::move(whole), entry, settings, log);
      return secondFlight(std::move(whole), entry, log);
    }
    case HS::ServerHello:
      // A message in this state serves as the acknowledgement of the previous fragment. With
      // nothing left in toSend, sending would produce an empty last fragment, hence the test.
      if (!entry.toSend.empty()) return sendServerHello(entry);
      return reject();
    case HS::HandshakeCompleted:
      break;
  }
  return reject();
}

// Client fragments (RFC 5281 section 9.2.2): the first carries L and the
// whole length, each one with M is acknowledged, the last has no M.
TtlsRelay::Gathered TtlsRelay::gather(const EAPMessage& eap, StateCacheEntryTTLS& entry, const Settings& settings,
                                      const LogDispatcher& log, std::vector<uint8_t>& whole) {
  // Drops what was gathered so far, because a filled buffer would make the next message look like
  // a continuation.
  auto refuse = [&](const std::string& why) {
    ASX_LOG(log, 3, "EAP-TTLS message refused: " + why);
    entry.reassembly.clear();
    entry.reassemblyLength = 0;
    return Gathered::Refuse;
  };
  // The buffer itself marks a message in progress. This is why an empty fragment is refused:
  // stored as the first one, it would leave no trace.
  const bool started = !entry.reassembly.empty();
  if (eap.moreFragments) {
    if (eap.data.empty()) return refuse("an empty fragment");
    if (!started) {
      if (!(eap.flags & EAPMessage::kFlagLength)) return refuse("a fragment without the start of its message");
      // The announced length is bounded before an octet is stored, and later fragments are held to
      // that length, so the buffer cannot outgrow maxClientMessage.
      if (eap.tlsMessageLength <= 0 || static_cast<size_t>(eap.tlsMessageLength) > settings.maxClientMessage)
        return refuse(fmt::format("a message length of {} (at most {})", eap.tlsMessageLength,
                                  settings.maxClientMessage));
      // The M flag promises more, so at least one octet must be outstanding: of 20 announced, 19
      // may come here but 20 may not.
      if (eap.data.size() >= static_cast<size_t>(eap.tlsMessageLength))
        return refuse("a first fragment that holds the whole length");
      entry.reassemblyLength = static_cast<uint32_t>(eap.tlsMessageLength);
      entry.reassembly = eap.data;
      return Gathered::Acknowledge;
    }
    // Same rule on the sum: with 10 of 20 octets held, 9 more are stored and 10 more are refused,
    // as the last fragment comes without M.
    if (entry.reassembly.size() + eap.data.size() >= entry.reassemblyLength)
      return refuse("fragments beyond the announced length");
    entry.reassembly.insert(entry.reassembly.end(), eap.data.begin(), eap.data.end());
    return Gathered::Acknowledge;
  }
  if (!started) {
    if (eap.data.size() > settings.maxClientMessage)
      return refuse(fmt::format("a message of {} octets (at most {})", eap.data.size(), settings.maxClientMessage));
    whole = eap.data;
    return Gathered::Whole;
  }
  // The last fragment must complete the length exactly; both a shortfall and an excess are
  // refused.
  if (entry.reassembly.size() + eap.data.size() != entry.reassemblyLength)
    return refuse(fmt::format("fragments of {} octets for a message of {}", entry.reassembly.size() + eap.data.size(),
                              entry.reassemblyLength));
  whole = std::move(entry.reassembly);
  whole.insert(whole.end(), eap.data.begin(), eap.data.end());
  // A moved-from vector has no guaranteed content, and an empty buffer is what says that no
  // message is in progress.
  entry.reassembly.clear();
  entry.reassemblyLength = 0;
  return Gathered::Whole;
}

TtlsRelay::Answer TtlsRelay::startTls(StateCacheEntryTTLS& entry) {
  Answer a = request(entry, EAPMessage::kFlagStart, {});
  entry.handshakeState = HS::StartTls;
  return a;
}

TtlsRelay::Answer TtlsRelay::clientHello(std::vector<uint8_t> data, StateCacheEntryTTLS& entry,
                                         const Settings& settings, const LogDispatcher& log) {
  // The unwrapped record is used to check and measure the message; the engine is fed the original
  // octets, record headers included.
  const std::vector<uint8_t> record = TlsHandshake::TlsRecordLayerUnwrap(data);
  if (record.empty()) {
    ASX_LOG(log, 1, "Empty TlsRecordLayer!");
    return {};
  }
  // The declared length: a ClientHello may go on in further records.
  const size_t helloLength = record.size() >= 4 ? 4 + ((size_t{record[1]} << 16) | (record[2] << 8) | record[3]) : 0;
  // The length is the three octets after the message type plus the four header octets: 01 00 01 2C
  // gives 4 + 300 = 304. A record shorter than four octets gives 0. The value serves this log line
  // alone.
  ASX_LOG(log, 7, fmt::format("Received a Tls ClientHello ({})", helloLength));
  // The engine goes into the entry because the same TLS session must still be there when the
  // client's second flight arrives in a later request. If the context cannot be made, the
  // exception leaves before the entry gets an engine.
  entry.engine = std::make_unique<TtlsServerEngine>(TtlsServerEngine::contextFor(settings.p12File, settings.p12Password));
  // Counted with this one, so that workers starting engines at once cannot pass the bound together.
  if (TtlsServerEngine::live() > settings.maxEngines) {
    // With a bound of 1024 the 1024th engine stays and a 1025th is freed at once, which also takes
    // it off the count.
    entry.engine.reset();
    ASX_LOG(log, 3, fmt::format("EAP-TTLS conversation refused: {} are open", settings.maxEngines));
    return reject();
  }
  TtlsServerEngine::Step step = entry.engine->feed(data);
  // NeedsMore is the good outcome here: the server has written its flight and waits for the
  // client's reply.
  if (step.progress != TtlsServerEngine::Progress::NeedsMore) {
    entry.engine.reset();
    throw Error(step.progress == TtlsServerEngine::Progress::Failed ? step.error
                                                                    : "TLS handshake completed without the client");
  }
  entry.toSend = rewrapTlsServerHello(step.output, "Sending", log);
  // Keeps the length of the whole flight, since toSend shrinks with each fragment while the L
  // field goes on announcing the total.
  entry.tlsMessageLength = static_cast<int32_t>(entry.toSend.size());
  ASX_LOG(log, 7, fmt::format("Pausing thread until the ServerHello ({} bytes) is completely transmitted to the client",
                              entry.toSend.size()));
  Answer a = sendServerHello(entry);
  // Put in front because a flight that fits one fragment has already added its "transmit done"
  // line, which must come second.
  a.afterSend.insert(a.afterSend.begin(), "SslStream has data available to read.");
  return a;
}

// Ends in a rejection on each path; the outcome of the handshake shows in the log lines. What the
// engine wrote in this step is noted but not sent.
TtlsRelay::Answer TtlsRelay::secondFlight(std::vector<uint8_t> data, StateCacheEntryTTLS& entry,
                                          const LogDispatcher& log) {
  if (!entry.engine) return reject();
  const TtlsServerEngine::Step step = entry.engine->feed(data);
  // The step holds its own copies of the output and the error text, so both can still be read
  // below.
  entry.engine.reset();  // the tunnel ends here whatever came of it
  if (step.progress == TtlsServerEngine::Progress::NeedsMore) {
    ASX_LOG(log, 3, "EAP-TTLS: the client's second flight is incomplete");
    return reject();
  }
  if (!step.output.empty()) ASX_LOG(log, 7, "SslStream has data available to read.");
  if (step.progress == TtlsServerEngine::Progress::Failed)
    ASX_LOG_EXC(log, Error(step.error), "Worker");
  else
    ASX_LOG(log, 7, "EAP-TTLS handshake completed; the tunnelled phase is not served");
  return reject();
}

std::vector<uint8_t> TtlsRelay::rewrapTlsServerHello(std::span<const uint8_t> output, const std::string& label,
                                                     const LogDispatcher& log) {
  std::optional<TlsHandshake::Rewrapped> r = TlsHandshake::rewrap(output);
  if (!r) throw Error("The TLS engine wrote no TLS record");
  for (const std::string& d : r->details) ASX_LOG(log, 7, d);
  ASX_LOG(log, 7, fmt::format("{} TLS handshake packages: {}; {} -> {}", label, r->summary, output.size(),
                              r->bytes.size()));
  return std::move(r->bytes);
}

TtlsRelay::Answer TtlsRelay::sendServerHello(StateCacheEntryTTLS& entry) {
  // A remainder of exactly 994 octets counts as the last fragment, so no empty one follows. A
  // flight of 2000 octets goes out as 994, 994 and 12.
  const bool last = entry.toSend.size() <= kFragment;
  const size_t n = last ? entry.toSend.size() : kFragment;
  std::vector<uint8_t> fragment(entry.toSend.begin(), entry.toSend.begin() + static_cast<std::ptrdiff_t>(n));
  Answer a = request(entry,
                     last ? EAPMessage::kFlagLength : EAPMessage::kFlagLength | EAPMessage::kFlagMoreFragments,
                     std::move(fragment));
  // Settled before the worker stores the entry: the next request sees it whole.
  if (last) {
    entry.toSend.clear();
    entry.handshakeState = HS::ChangeCipher;
    a.afterSend.push_back("ServerHello transmit done.");
  } else {
    // toSend holds just the unsent rest, so the next call can start at its beginning again.
    entry.toSend.erase(entry.toSend.begin(), entry.toSend.begin() + static_cast<std::ptrdiff_t>(n));
    entry.handshakeState = HS::ServerHello;
  }
  return a;
}

TtlsRelay::Answer TtlsRelay::request(StateCacheEntryTTLS& entry, uint8_t flags, std::vector<uint8_t> data) {
  EAPMessage m;
  m.code = static_cast<uint8_t>(EAPMessage::EAPCode::Request);
  // The cast wraps the identifier within its octet: 255 is followed by 0.
  m.identifier = static_cast<uint8_t>(entry.identifier + 1);
  entry.identifier = m.identifier;
  m.type = static_cast<uint8_t>(EAPMessage::EAPAuthType::EAP_TTLS);
  m.tlsForm = true;
  m.flags = flags;
  // Set whatever the flags are; an acknowledgement, which lacks flag L, still comes to six octets
  // without a length field.
  m.tlsMessageLength = entry.tlsMessageLength;
  m.data = std::move(data);
  Answer a;
  a.kind = Kind::Challenge;
  a.attributes = EAPMessage::toRadiusAttributes(m.toBytesWithData());
  entry.newState();
  // Read after newState, so the client is given the State under which the entry will be looked up
  // next, not the one it just used.
  a.attributes.emplace_back(RadiusAttributeType::STATE, entry.stateToBytes());
  return a;
}

}  // namespace asx::NaxRadius

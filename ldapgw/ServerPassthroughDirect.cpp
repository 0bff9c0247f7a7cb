/*
 * Runs one client connection: wThreadProc opens the client's stream, connects to the directory and
 * hands both to an LDAPRelay, which calls back into onRead, onMessage and onFramingError while it
 * runs. onMessage logs what passes and pairs bind and StartTLS requests with their answers by
 * message ID, so that the guard learns of bind results and decoding stops when TLS begins. Once
 * goOpaque has set opaque_, nothing here returns the connection to decoding. relay_ points to a
 * local of wThreadProc and is valid during run() alone.
 */
#include "ldapgw/ServerPassthroughDirect.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/token/ByteStream.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPServerConnection.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/RemoteDirectory.h"
#include "ldapgw/RootDseBackEnd.h"

namespace asx {

ServerPassthroughDirect::ServerPassthroughDirect(UniqueFd fd, std::string peer, bool tls,
                                                 std::shared_ptr<const NaxLGW::Config> config,
                                                 std::shared_ptr<const LogDispatcher> log)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      tls_(tls),
      config_(std::move(config)),
      log_(std::move(log)),
      guard_(fd_.get(), peer_, config_, log_) {}

// The flag is set before the abort, so that a thread woken by the abort already finds it.
void ServerPassthroughDirect::requestStop() {
  stopRequested = true;
  guard_.abort();
}

void ServerPassthroughDirect::wThreadProc() {
  const uint64_t number = LDAPServerConnection::connectionNumber++;
  ASX_LOG(*log_, 7, fmt::format("Accepted client: {}, (Connection Nr: {})", peer_, number));
  // Told to the guard before the stream is opened, because the TLS handshake runs inside
  // openClientStream.
  if (tls_) guard_.handshakeStarted();
  std::unique_ptr<ByteStream> stream = LDAPListener::openClientStream(*config_, *log_, fd_.get(), tls_);
  if (!stream) {
    running = false;
    return;
  }
  ASX_LOG(*log_, 7, fmt::format("Connecting to remote LDAP server: {}:{} {}", config_->modeLDAPHost,
                                config_->modeLDAPPort, config_->modeLDAPUseSSL ? "with SSL" : "without SSL"));
  std::unique_ptr<RelayStream> remote;
  try {
    remote = RemoteDirectory::connect(*config_);
  } catch (const ConnectTimeout&) {
    ASX_LOG(*log_, 7, "Connection to LDAP server failed.");
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "");
  }
  // A stop may have come while connect() was blocking, so the flag is looked at again before
  // serving starts. A failed connect leaves remote empty and takes the same way out.
  if (remote && !stopRequested) {
    ASX_LOG(*log_, 7, "Connected to remote LDAP server.");
    LDAPRelay relay(*this, log_, std::make_unique<RelayStream>(std::move(stream), fd_.get()), stopRequested);
    relay.setRemote(std::move(remote));
    relay.setMode(Side::Client, LDAPRelay::Mode::Observed);
    relay.setMode(Side::Remote, LDAPRelay::Mode::Observed);
    relay.setGuard(&guard_);
    // Must be set before run(): goOpaque, reached from the callbacks, uses it without a null
    // check.
    relay_ = &relay;
    guard_.servingStarted();
    relay.logEnd(relay.run(std::chrono::milliseconds(0)), peer_);
    relay_ = nullptr;
  }
  guard_.release();
  // The client learns at once that nobody will answer it.
  guard_.abort();
  running = false;
}

void ServerPassthroughDirect::onRead(Side from, std::span<const uint8_t> bytes) {
  if (opaque_) return;
  ASX_LOG(*log_, 7, fmt::format("{}{} bytes [{}]", from == Side::Client ? "L->R: " : "R->L: ", bytes.size(),
                                LDAPRelay::fingerprint(bytes)));
}

// True lets the connection go on, false ends it. The directory's side is always let through; for
// the client it depends on whether the guard has seen an accepted bind, which it learns from
// bindAnswered in onMessage.
bool ServerPassthroughDirect::onFramingError(Side from, const std::exception&) {
  if (from == Side::Remote) {
    // The directory's answers go on as they are; only their log ends.
    ASX_LOG(*log_, 7, "Relaying the directory's answers without decoding them (data that is no LDAP).");
    return true;
  }
  if (!guard_.authenticated()) {
    // Before a bind the client is held to whole, small messages.
    ASX_LOG(*log_, 1, fmt::format("Connection of {} closed: its data cannot be framed.", peer_));
    return false;
  }
  goOpaque("data that is no LDAP", false);
  return true;
}

// Takes effect once; later calls return at the flag. Only the client's side can keep a TLS record
// framing, while the directory's side becomes fully opaque in both cases.
void ServerPassthroughDirect::goOpaque(const char* why, bool tls) {
  if (opaque_) return;
  opaque_ = true;
  ASX_LOG(*log_, 7, std::string("Relaying the rest of the connection without decoding it (") + why + ").");
  relay_->setMode(Side::Client, tls ? LDAPRelay::Mode::TlsRecords : LDAPRelay::Mode::Opaque);
  relay_->setMode(Side::Remote, LDAPRelay::Mode::Opaque);
}

LDAPRelay::Verdict ServerPassthroughDirect::onMessage(Side from, std::span<const uint8_t> message) {
  Asn1Parser parser;
  parser.LoadData(message);
  const Asn1Node& root = parser.RootNode();
  dumpOp(root, message.size());
  const BERDecoder d(root);
  // In an LDAP message "/0" is the message ID and "/1" the operation, so "/1/0" is the operation's
  // first field: the OID of an extended request, the result code of a response.
  const int32_t op = LDAPUtil::operationOf(root);
  if (from == Side::Client && op == LDAPUtil::EXTENDED_REQ && d.getString("/1/0") == RootDseBackEnd::kStartTlsOid)
    startTlsId_ = d.getInt("/0");
  if (from == Side::Client && op == LDAPUtil::BIND_REQ)
    pendingBind_ = std::make_pair(int64_t{d.getInt("/0")}, ClientGuard::hasCredentials(root));
  if (from == Side::Remote && op == LDAPUtil::BIND_RESP && pendingBind_ && d.getInt("/0") == pendingBind_->first) {
    // Copied out first, since the reset destroys the pair. A response with another ID leaves the
    // pending bind in place.
    const bool withCredentials = pendingBind_->second;
    pendingBind_.reset();
    // The answer went on already: the wait holds back the client's next guess instead.
    guard_.bindAnswered(withCredentials, d.getInt("/1/0"));
  }
  if (from == Side::Remote && op == LDAPUtil::EXTENDED_RESP && startTlsId_ && d.getInt("/0") == *startTlsId_) {
    // Cleared for a refusal too. For example, a request with ID 3 answered with ID 3 and code 0
    // turns the connection opaque; with any other code decoding goes on and a later StartTLS is
    // tracked afresh.
    startTlsId_.reset();
    // What follows an accepted StartTLS is the TLS session of client and directory.
    if (d.getInt("/1/0") == 0) goOpaque("StartTLS", true);
  }
  return LDAPRelay::Verdict::Forward;
}

void ServerPassthroughDirect::dumpOp(const Asn1Node& root, size_t length) {
  if (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(*log_, root, 0, "");
  if (config_->dumpPackets()) {
    // Dumped from the parsed message, so that a bind's password is masked.
    MemoryByteStream sink;
    // The bytes in sink are not used afterwards; the call is made for what it writes to the log
    // passed along.
    root.writeToStream(sink, log_.get());
  }
  const BERDecoder d(root);
  const int32_t op = LDAPUtil::operationOf(root);
  ASX_LOG(*log_, 7, fmt::format("Packet length {} msgId {}, ldapOP: {} ({})", length, d.getInt("/0"),
                                LDAPUtil::opName(op), op));
  switch (op) {
    case LDAPUtil::BIND_REQ: ASX_LOG(*log_, 7, LDAPUtil::bindReqToString(root)); break;
    case LDAPUtil::BIND_RESP: ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(root)); break;
    case LDAPUtil::SEARCH_REQ: ASX_LOG(*log_, 7, LDAPSearchRequest::fromAsn1Node(root).toString()); break;
    case LDAPUtil::SEARCH_ENTRY_RESP: {
      // An entry that cannot be read gives an empty result, which is logged as such and does not
      // stop the relaying.
      const auto entry = LDAPSearchEntry::fromBer(d, log_.get());
      ASX_LOG(*log_, 7, entry ? entry->toString() : "lse = null");
      break;
    }
    default: break;
  }
}

}  // namespace asx

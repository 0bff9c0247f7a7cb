#include "ldapgw/ServerPassthrough.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/tls/TcpSocket.h"
#include "common/token/ByteStream.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPServerConnection.h"
#include "ldapgw/BindCredentials.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/RemoteDirectory.h"
#include "ldapgw/RootDseBackEnd.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

// The retry budget: failed connection attempts of all pass-through connections.
struct RetryState {
  std::mutex lock;
  uint32_t failCount = 0;
  std::chrono::steady_clock::time_point lastFailTime{};
};

RetryState& retryState() {
  static RetryState s;
  return s;
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Runs f when the scope ends, on every way out: a bind's secrets are wiped
// also when the proxy check or the directory's bind throws.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

std::unique_ptr<Asn1Node> envelope(int32_t messageId) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(messageId)));
  return m;
}

}  // namespace

ServerPassthrough::ServerPassthrough(UniqueFd fd, std::string peer, bool tls,
                                     std::shared_ptr<const NaxLGW::Config> config,
                                     std::shared_ptr<const LogDispatcher> log, ProxyExchange exchange,
                                     std::shared_ptr<LDAPCache> cache, size_t maxTrackedSearchBytes)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      tls_(tls),
      clientTls_(tls),
      config_(std::move(config)),
      log_(std::move(log)),
      exchange_(std::move(exchange)),
      cache_(config_->cacheMode != 0 ? std::move(cache) : nullptr),
      maxTrackedSearchBytes_(maxTrackedSearchBytes),
      client_(ServerStandalone::clientEndpoint(peer_)),
      guard_(fd_.get(), peer_, config_, log_) {}

void ServerPassthrough::resetRetryBudget() {
  RetryState& s = retryState();
  std::lock_guard<std::mutex> g(s.lock);
  s.failCount = 0;
  s.lastFailTime = {};
}

void ServerPassthrough::requestStop() {
  stopRequested = true;
  guard_.abort();
}

void ServerPassthrough::wThreadProc() {
  const uint64_t number = LDAPServerConnection::connectionNumber++;
  ASX_LOG(*log_, 7, fmt::format("Accepted client: {}, (Connection Nr: {})", peer_, number));
  if (tls_) guard_.handshakeStarted();
  std::unique_ptr<ByteStream> stream = LDAPListener::openClientStream(*config_, *log_, fd_.get(), tls_);
  if (!stream) {
    running = false;
    return;
  }
  LDAPRelay relay(*this, log_, std::make_unique<RelayStream>(std::move(stream), fd_.get()), stopRequested);
  relay.setGuard(&guard_);
  relay_ = &relay;
  try {
    remoteConnect(false);
    // The client's time starts once the gateway can serve it.
    guard_.servingStarted();
    if (!stopRequested) relay.logEnd(relay.run(std::chrono::milliseconds(0)), peer_);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "");
  }
  relay_ = nullptr;
  forgetBind();
  guard_.release();
  running = false;
}

void ServerPassthrough::remoteConnect(bool force) {
  RetryState& rs = retryState();
  if (cache_) {
    std::lock_guard<std::mutex> g(rs.lock);
    const auto until = rs.lastFailTime + std::chrono::seconds(config_->cacheLDAPRetryInterval);
    if (!force && rs.failCount >= config_->cacheLDAPRetryAttempts && std::chrono::steady_clock::now() < until) {
      ASX_LOG(*log_, 7, fmt::format("Delaying connect beacsue of cacheLDAPRetryAttempts {}", rs.failCount));
      return;
    }
  }
  ASX_LOG(*log_, 7, fmt::format("Connecting to remote LDAP server: {}:{} {}", config_->modeLDAPHost,
                                config_->modeLDAPPort, config_->modeLDAPUseSSL ? "with SSL" : "without SSL"));
  connectAttempted_ = true;
  try {
    relay_->setRemote(RemoteDirectory::connect(*config_));
  } catch (const ConnectTimeout&) {
    ASX_LOG(*log_, 7, "Connection to LDAP server failed.");
    noteFailedConnect();
    return;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "Connection to remote LDAP server failed.");
    noteFailedConnect();
    return;
  }
  {
    std::lock_guard<std::mutex> g(rs.lock);
    rs.failCount = 0;
    rs.lastFailTime = {};
  }
  ASX_LOG(*log_, 7, "Connected to remote LDAP server.");
}

void ServerPassthrough::noteFailedConnect() {
  RetryState& rs = retryState();
  std::lock_guard<std::mutex> g(rs.lock);
  ++rs.failCount;
  rs.lastFailTime = std::chrono::steady_clock::now();
}

void ServerPassthrough::onRead(Side from, std::span<const uint8_t> bytes) {
  const char* arrow = from == Side::Remote ? "R->L: " : relay_->remoteConnected() ? "L->R: " : "L->: ";
  ASX_LOG(*log_, 7, fmt::format("{}{} bytes [{}]", arrow, bytes.size(), LDAPRelay::fingerprint(bytes)));
}

void ServerPassthrough::logMessage(const Asn1Node& root, size_t length, int32_t messageId, int32_t op) {
  if (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(*log_, root, 0, "");
  if (config_->dumpPackets()) {
    // Dumped per message from the parsed tree, so that a password is masked
    // even when it arrived split over two reads.
    MemoryByteStream sink;
    root.writeToStream(sink, log_.get());
  }
  ASX_LOG(*log_, 7, fmt::format("Packet length {} msgId {}, ldapOP: {} ({})", length, messageId, LDAPUtil::opName(op), op));
}

LDAPRelay::Verdict ServerPassthrough::onMessage(Side from, std::span<const uint8_t> message) {
  Asn1Parser parser;
  if (from == Side::Client) {
    // A client message that cannot be read is dropped (the relay logs it).
    parser.LoadData(message);
    return handleClientMessage(parser.RootNode(), message.size());
  }
  // The directory's answers reach the client whatever the gateway makes of them.
  bool forward = true;
  try {
    parser.LoadData(message);
    handleRemoteMessage(parser.RootNode(), message.size(), forward);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "Packet analyse exception");
  }
  return forward ? Verdict::Forward : Verdict::Keep;
}

bool ServerPassthrough::onFramingError(Side from, const std::exception&) {
  if (from == Side::Client) ASX_LOG(*log_, 1, fmt::format("Connection of {} closed: its data cannot be framed.", peer_));
  return false;
}

LDAPRelay::Verdict ServerPassthrough::handleClientMessage(const Asn1Node& root, size_t length) {
  const int32_t messageId = static_cast<int32_t>(BERDecoder(root).getInt("/0"));
  const int32_t op = LDAPUtil::operationOf(root);
  logMessage(root, length, messageId, op);
  switch (op) {
    case LDAPUtil::BIND_REQ: return clientBind(root, messageId);
    case LDAPUtil::SEARCH_REQ: return clientSearch(root, messageId);
    case LDAPUtil::EXTENDED_REQ:
      if (BERDecoder(root).getString("/1/0") == RootDseBackEnd::kStartTlsOid) {
        startTls(root, messageId);
        return Verdict::Keep;
      }
      answerClient(handleExtReq(root, messageId));
      return Verdict::Keep;
    default:
      if (!relay_->remoteConnected() && LDAPUtil::responseOf(op)) {
        // Offline, a request the cache cannot answer is told so instead of waiting for ever.
        answerClient(LDAPResult::toAnswers({LDAPResult::unavailable, "", "The directory cannot be reached"}, messageId,
                                           *LDAPUtil::responseOf(op)));
        return Verdict::Keep;
      }
      return Verdict::Forward;  // relayed when connected; Unbind and Abandon dropped when not
  }
}

// The steps of handleClientMessage() log as handleClientMessage().
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "handleClientMessage"

LDAPRelay::Verdict ServerPassthrough::clientBind(const Asn1Node& root, int32_t messageId) {
  ASX_LOG(*log_, 7, LDAPUtil::bindReqToString(root));
  std::optional<Answers> answers = handleBindReq(root, messageId);
  if (!answers) return Verdict::Forward;
  // The gateway's own answer; an empty list: the directory's answer comes.
  if (answers->size() == 1) guard_.bindAnswered(ClientGuard::hasCredentials(root), BERDecoder(*answers->front()).getInt("/1/0"));
  answerClient(*answers);
  return Verdict::Keep;
}

LDAPRelay::Verdict ServerPassthrough::clientSearch(const Asn1Node& root, int32_t messageId) {
  LDAPSearchRequest request;
  try {
    request = LDAPSearchRequest::fromAsn1Node(root);
  } catch (const std::exception& e) {
    // The directory judges what the gateway cannot read; offline it gets its error here.
    ASX_LOG_EXC(*log_, e, "Packet analyse exception");
    if (relay_->remoteConnected()) return Verdict::Forward;
    answerClient(LDAPResult::toAnswers({LDAPResult::protocolError, "", e.what()}, messageId, LDAPUtil::SEARCH_DONE_RESP));
    return Verdict::Keep;
  }
  ASX_LOG(*log_, 7, request.toString());
  if (!relay_->remoteConnected()) {
    answerClient(handleSearch(request, messageId));
    return Verdict::Keep;
  }
  trackSearch(messageId, request);
  return Verdict::Forward;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void ServerPassthrough::trackSearch(int32_t messageId, LDAPSearchRequest& request) {
  // Only answers of a bound connection can be stored (also one whose bind
  // is still under way: a pipelined search); a reused ID starts over.
  pendingSearches_.erase(messageId);
  if (cache_ && (!identity_.empty() || pendingBind_) && pendingSearches_.size() < kMaxTrackedSearches) {
    auto answer = std::make_shared<LDAPCacheObjectSearch>();
    answer->searchRequest = std::move(request);
    pendingSearches_[messageId] = PendingSearch{std::move(answer), bindGeneration_, 0};
  }
}

void ServerPassthrough::handleRemoteMessage(const Asn1Node& root, size_t length, bool& forward) {
  const BERDecoder d(root);
  const int32_t messageId = static_cast<int32_t>(d.getInt("/0"));
  const int32_t op = LDAPUtil::operationOf(root);
  logMessage(root, length, messageId, op);
  switch (op) {
    case LDAPUtil::BIND_RESP:
      ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(root));
      if (resetBindId_ && *resetBindId_ == messageId) {
        // The answer to the gateway's own reset; the client got its answer already.
        resetBindId_.reset();
        forward = false;
        return;
      }
      handleBindResp(root, messageId);
      return;
    case LDAPUtil::SEARCH_ENTRY_RESP: {
      std::unique_ptr<LDAPSearchEntry> entry = LDAPSearchEntry::fromBer(d, log_.get());
      ASX_LOG(*log_, 7, entry ? entry->toString() : "lse = null");
      const auto it = pendingSearches_.find(messageId);
      if (it == pendingSearches_.end() || !entry) return;
      it->second.bytes += length;
      // All searches of the connection together: pipelined ones must not multiply the bound.
      size_t collected = 0;
      for (const auto& [id, pending] : pendingSearches_) collected += pending.bytes;
      if (collected > maxTrackedSearchBytes_) pendingSearches_.erase(it);
      else it->second.answer->searchEntries.push_back(std::move(*entry));
      return;
    }
    case LDAPUtil::SEARCH_DONE_RESP: {
      const auto it = pendingSearches_.find(messageId);
      if (it == pendingSearches_.end()) return;
      PendingSearch pending = std::move(it->second);
      pendingSearches_.erase(it);
      // Failed answers, and answers that began before the last bind attempt, are not kept.
      if (d.getInt("/1/0") != 0 || pending.bindGeneration != bindGeneration_ || identity_.empty()) return;
      cache_->updateSearch(identity_, std::move(pending.answer));
      ASX_LOG(*log_, 7, "Search added to cache.");
      return;
    }
    default: return;
  }
}

std::optional<ServerPassthrough::Answers> ServerPassthrough::handleBindReq(const Asn1Node& message,
                                                                          int32_t messageId) {
  const BERDecoder d(message);
  const std::string dn = d.getString("/1/1");
  std::string password = d.getString("/1/2");
  const AtExit wipePassword{[&password] { wipe(password); }};
  if ((pendingBind_ && pendingBind_->messageId == messageId) || (resetBindId_ && *resetBindId_ == messageId)) {
    // The directory's answer to the bind under way would be taken for this
    // one's, and with it the identity and the password the cache keeps.
    wipe(password);
    return bindAnswer(LDAPResult::toAsn1Node(LDAPResult{LDAPResult::protocolError, "", "message ID in use"}, messageId));
  }
  // Every attempt starts unbound: nothing of an earlier user stays reachable.
  ++bindGeneration_;
  identity_.clear();
  forgetBind();
  // Passwords that the gateway checks itself (at the proxy service, in the
  // cache) count only as a simple bind's [0]; excluded DNs bind at the directory as sent.
  if (!LDAPUtil::compareBindDNs(config_->excludeDNs, dn)) {
    if (std::unique_ptr<Asn1Node> refused = BindCredentials::refusal(message, messageId)) {
      wipe(password);
      return bindAnswer(std::move(refused));
    }
  }
  if (!relay_->remoteConnected()) {
    if (std::optional<LDAPResult> offline = bindOffline(dn, password)) return bindResult(*offline, messageId, password);
  }
  return bindOnline(message, messageId, dn, password);
}

// The steps of handleBindReq() log as handleBindReq().
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "handleBindReq"

std::optional<ServerPassthrough::Answers> ServerPassthrough::bindOnline(const Asn1Node& message, int32_t messageId,
                                                                       const std::string& dn, std::string& password) {
  // Anonymous binds are the directory's to decide; so are those of DNs it verifies itself.
  if ((dn.empty() && password.empty()) || LDAPUtil::compareBindDNs(config_->excludeDNs, dn)) {
    pendingBind_ = PendingBind{messageId, dn, password, false, ClientGuard::hasCredentials(message)};
    remoteAuthenticated_ = remoteAuthenticated_ || !dn.empty() || !password.empty();
    wipe(password);
    return std::nullopt;
  }
  SyncClientResponse reply;
  const AtExit wipeReturned{[&reply] {
    if (reply.userData && reply.userData->returnedPassword) wipe(*reply.userData->returnedPassword);
  }};
  const LDAPResult result = ServerStandalone::verifyAtProxy(exchange_, *config_, *log_, client_, dn, password, reply);
  if (result.resultCode != LDAPResult::success) {
    resetRemoteIdentity(messageId);
    return bindResult(result, messageId, password);
  }
  std::string remotePassword = password;
  const AtExit wipeRemote{[&remotePassword] { wipe(remotePassword); }};
  if (reply.userData && reply.userData->returnedPassword && !reply.userData->returnedPassword->empty())
    remotePassword = *reply.userData->returnedPassword;
  if (reply.userData && reply.userData->returnedPassword) wipe(*reply.userData->returnedPassword);
  pendingBind_ = PendingBind{messageId, dn, password, usedSecondFactor(reply), true};
  remoteAuthenticated_ = true;
  remoteBind(dn, remotePassword, messageId);
  wipe(remotePassword);
  wipe(password);
  return Answers{};
}

std::optional<LDAPResult> ServerPassthrough::bindOffline(const std::string& dn, const std::string& password) {
  if (!cache_) return LDAPResult{LDAPResult::noSuchObject, "", ""};
  ASX_LOG(*log_, 7, "Performing cache bind for dn " + dn);
  const int32_t code = cache_->bind(dn, password);
  ASX_LOG(*log_, 7, fmt::format("Result 0x{:X}", code));
  if (code == LDAPResult::noSuchObject && !connectAttempted_) {
    // The start-up attempt was skipped by the retry budget: try once now.
    remoteConnect(true);
    if (relay_->remoteConnected()) {
      ASX_LOG(*log_, 7, "Reconnect successful");
      return std::nullopt;
    }
  }
  if (code == LDAPResult::success) identity_ = dn;
  // Offline, every bind that cannot be verified gets one answer: it tells
  // nobody which DNs the cache holds.
  return LDAPResult{code == LDAPResult::success ? code : LDAPResult::invalidCredentials, "", ""};
}

ServerPassthrough::Answers ServerPassthrough::bindResult(LDAPResult result, int32_t messageId, std::string& password) {
  if (!relay_->remoteConnected() && !cache_) result = LDAPResult{LDAPResult::invalidCredentials, "", ""};
  wipe(password);
  return bindAnswer(LDAPResult::toAsn1Node(result, messageId));
}

ServerPassthrough::Answers ServerPassthrough::bindAnswer(std::unique_ptr<Asn1Node> answer) {
  Answers answers;
  answers.push_back(std::move(answer));
  ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(*answers.back()));
  return answers;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void ServerPassthrough::resetRemoteIdentity(int32_t messageId) {
  if (!remoteAuthenticated_ || !relay_->remoteConnected()) return;
  // The refused bind's ID: the client waits for nothing else under it.
  remoteBind("", "", messageId);
  resetBindId_ = messageId;
  remoteAuthenticated_ = false;
}

void ServerPassthrough::remoteBind(const std::string& dn, const std::string& password, int32_t messageId) {
  auto m = envelope(messageId);
  auto op = BEREncoder::createApplication(LDAPUtil::BIND_REQ);
  op->AddChild(BEREncoder::createInt(3));
  op->AddChild(BEREncoder::createOctetString(dn));
  op->AddChild(BEREncoder::createContextSpecific(password, 0));
  m->AddChild(std::move(op));
  if (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(*log_, *m, 0, "to LDAPServer");
  MemoryByteStream bytes;
  m->writeToStream(bytes, config_->dumpPackets() ? log_.get() : nullptr);
  std::vector<uint8_t> out = bytes.written();
  relay_->send(Side::Remote, out);
  OPENSSL_cleanse(out.data(), out.size());
}

void ServerPassthrough::handleBindResp(const Asn1Node& message, int32_t messageId) {
  if (!pendingBind_ || pendingBind_->messageId != messageId) return;
  PendingBind bind = std::move(*pendingBind_);
  forgetBind();
  const int64_t code = BERDecoder(message).getInt("/1/0");
  // Before the answer goes on: a failure waits, a success lifts the size limit.
  guard_.bindAnswered(bind.withCredentials, code);
  if (code != 0) {
    if (cache_) ASX_LOG(*log_, 7, "Auth not successful");
    wipe(bind.password);
    return;
  }
  identity_ = bind.dn;
  if (cache_) {
    if (bind.secondFactor) {
      // The code of a second factor is good once: a password that held one must never open an offline bind.
      ASX_LOG(*log_, 7, "Auth success; the logon checked a second factor, the user is not cached for offline binds");
      try {
        cache_->updateBindSecondFactor(bind.dn);
      } catch (...) {
        wipe(bind.password);
        throw;
      }
    } else if (!bind.dn.empty() && !bind.password.empty()) {
      ASX_LOG(*log_, 7, "Auth success; adding user to cache");
      try {
        cache_->updateBind(bind.dn, bind.password);
      } catch (...) {
        wipe(bind.password);
        throw;
      }
    } else {
      ASX_LOG(*log_, 7, "Auth success; user added not to cache because bindDN/bindPwd are not set.");
    }
  }
  wipe(bind.password);
}

ServerPassthrough::Answers ServerPassthrough::handleSearch(const LDAPSearchRequest& request, int32_t messageId) {
  if (!cache_) return LDAPResult::toAnswers({LDAPResult::noSuchObject, "", ""}, messageId, LDAPUtil::SEARCH_DONE_RESP);
  const LDAPSearchResult result = cache_->search(identity_, request);
  result.dump(*log_, "CACHED");
  return LDAPSearchResult::toAsn1Node(result, messageId);
}

ServerPassthrough::Answers ServerPassthrough::handleExtReq(const Asn1Node& message, int32_t messageId) {
  const BERDecoder d(message);
  ASX_LOG(*log_, 7, "LDAP Extended Operation Request '" + d.getString("/1/0") + "'");
  return LDAPResult::toAnswers({LDAPResult::protocolError, "", "unsupported extended operation"}, messageId,
                               LDAPUtil::EXTENDED_RESP);
}

void ServerPassthrough::startTls(const Asn1Node& message, int32_t messageId) {
  // StartTLS is the client leg's own business, served as in standalone mode;
  // the remote leg keeps what modeLDAPUseSSL makes of it.
  bool start = false;
  Answers answer;
  answer.push_back(ServerStandalone::handleExtReq(*log_, message, messageId, clientTls_, start));
  answerClient(answer);
  if (!start) return;
  ASX_LOG(*log_, 7, "Performing StartTLS handshake...");
  guard_.handshakeStarted();
  std::unique_ptr<ByteStream> stream = LDAPListener::openClientStream(*config_, *log_, fd_.get(), true);
  if (!stream) {
    ASX_LOG(*log_, 1, "StartTLS failed!");
    requestStop();
    return;
  }
  // Bytes sent in the clear after the request are not part of the TLS session.
  relay_->replaceClient(std::make_unique<RelayStream>(std::move(stream), fd_.get()));
  guard_.tlsStarted();
  clientTls_ = true;
  ASX_LOG(*log_, 7, "StartTLS handshake done");
}

bool ServerPassthrough::usedSecondFactor(const SyncClientResponse& reply) {
  // The proxy reports the second factor it checked in OTPInUse (with OTPTypeInUse).
  if (!reply.userData) return false;
  for (const char* name : {"OTPInUse", "OTPTypeInUse"}) {
    const auto v = SyncClient::getSingleValueVariable(reply.userData->syncAttributes, name);
    if (v && !v->empty()) return true;
  }
  return false;
}

void ServerPassthrough::answerClient(const Answers& answers) {
  const bool berDump = (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) != 0;
  for (const auto& a : answers) {
    if (berDump) Asn1Node::dumpNode(*log_, *a, 0, "to Client");
    MemoryByteStream bytes;
    a->writeToStream(bytes, config_->dumpPackets() ? log_.get() : nullptr);
    relay_->send(Side::Client, bytes.written());
  }
}

void ServerPassthrough::forgetBind() {
  if (pendingBind_) wipe(pendingBind_->password);
  pendingBind_.reset();
}

}  // namespace asx

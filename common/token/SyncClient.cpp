#include "common/token/SyncClient.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "common/token/DynToken.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "common/util/FileStamp.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using DT = DomainResponseToken;
using ET = EventToken;

std::optional<std::string> matchVariable(const std::string& entry, const std::string& name) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  if (entry.compare(0, eq, name) != 0 || eq != name.size()) return std::nullopt;
  return entry.substr(eq + 1);
}

// Client contexts built from certificate files, kept while the files and
// settings stay the same: deciphering a PKCS#12 file costs more than a
// handshake. A few callers with their own certificates share the cache.
std::shared_ptr<TlsContext> clientContext(const SyncClientRequestConfig& config) {
  struct Entry {
    std::string key;
    std::shared_ptr<TlsContext> ctx;
  };
  static std::mutex lock;
  static std::deque<Entry> cache;
  constexpr size_t kMaxEntries = 8;
  const std::string key =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", config.pkcs12File, fileStamp(config.pkcs12File),
                  config.certFile, fileStamp(config.certFile), config.keyFile, fileStamp(config.keyFile),
                  config.caFile, fileStamp(config.caFile), config.sslProtocols) +
      "\n" + config.pkcs12Password;
  {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& e : cache)
      if (e.key == key) return e.ctx;
  }
  Pkcs12Bundle bundle = config.pkcs12File.empty() ? Pkcs12Bundle::loadPem(config.certFile, config.keyFile)
                                                  : Pkcs12Bundle::load(config.pkcs12File, config.pkcs12Password);
  if (!bundle.certificate() || !bundle.privateKey())
    throw Error("No certificate with a private key in '" + config.pkcs12File + "'");
  TlsSettings ts;
  ts.certificate = bundle.certificate();
  ts.privateKey = bundle.privateKey();
  ts.caList = CertificateTrust::caList(bundle, config.caFile);
  ts.versions = config.sslProtocols;
  ts.peerUsage = CertificateTrust::Usage::Any;
  ts.resumeSessions = true;  // each call still chooses whether to offer a session
  auto ctx = TlsContext::client(std::move(ts));
  std::lock_guard<std::mutex> g(lock);
  cache.push_back({key, ctx});
  if (cache.size() > kMaxEntries) cache.pop_front();
  return ctx;
}

}  // namespace

std::string SyncClient::workstationName(const LogDispatcher& log, const std::optional<IpEndpoint>& client) {
  if (!client) return "WebEnroll";
  try {
    in6_addr probe{};
    if (::inet_pton(AF_INET, client->address.c_str(), &probe) != 1 &&
        ::inet_pton(AF_INET6, client->address.c_str(), &probe) != 1)
      throw ArgumentError("The client end point is not an IP end point: '" + client->address + "'");
    return client->address;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "");
    return "WebEnroll";
  }
}

DynToken SyncClient::buildUserToken(const SyncClientUserData& request, const std::string& workstation) {
  DynToken user(UT::tokenID);
  user.setUInt(UT::SyncType, UT::kUserSync | UT::kReturnLogonData);
  user.setString(UT::eUser, request.user);
  user.setString(UT::ePassword, request.password);
  user.setString(UT::eNewPassword, request.newPassword);
  user.setString(UT::eWorkstation, workstation);
  user.setStringArray(UT::eSyncAttributes, request.syncAttributes);
  user.setStringArray(UT::eUserAttributeRequest, request.userAttributeRequest);
  user.setString(UT::eOTPEnrollmentData, request.otpEnrollmentData);
  return user;
}

DynToken SyncClient::buildRequestFrame(const std::string& messageId) {
  DynToken outer(MT::tokenID);
  outer.setString(MT::eBuildDate, std::string());
  outer.setUInt(MT::eClientType, MT::kClientWorkstation);
  outer.setString(MT::eVersion, std::string("1.2.3.4"));
  outer.setUInt(MT::eTTL, 30000);
  outer.setString(MT::eSyncMessageID, messageId.empty() ? newGuid() : messageId);
  return outer;
}

DynToken SyncClient::buildRequestToken(const SyncClientUserData& request, const std::string& workstation,
                                       const std::string& messageId) {
  const DynToken user = buildUserToken(request, workstation);
  DynToken outer = buildRequestFrame(messageId);
  outer.setDynToken(MT::eSyncUserToken, user);
  return outer;
}

namespace {

// Its line logs as readReply's, whichever form reads the reply.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "readReply"
void readUserPart(const LogDispatcher& log, const DynToken& user, bool withNames, SyncClientResponse& r) {
  SyncClientUserData data;
  data.syncAttributes = user.getStringArray(UT::eSyncAttributes, true);
  ASX_LOG(log, 7, "Read token");
  data.returnedUser = user.getString(UT::eUser, true);
  data.returnedPassword = user.getString(UT::ePassword, true);
  data.groups = user.getStringArray(UT::eGroups, true);
  if (withNames) {
    data.givenName = user.getString(UT::eGivenName, true);
    data.surname = user.getString(UT::eSurname, true);
  }
  r.userData = std::move(data);
}
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void readVerdictPart(const DynToken& verdict, SyncClientResponse& r) {
  r.status = verdict.getUInt(PT::eStatus);
  r.authStatus = verdict.getUInt(PT::eAuthStatus);
  r.authMessage = verdict.getString(PT::eAuthMessage, true);
  r.authPolicyValue = verdict.getUInt(PT::eAuthPolicyValue);
}

void readDomainsPart(const std::vector<DynToken>& domains, SyncClientResponse& r) {
  for (const DynToken& d : domains) {
    SyncClientResponseDomain dom;
    dom.domainName = d.getString(DT::eDomainName, true);
    dom.domainServer = d.getString(DT::eDomainServer, true);
    const uint32_t st = d.getUInt(DT::eSyncStatus);
    dom.responseFlags = st >> 16;
    dom.actionFlags = st & 0xFFFF;
    r.domains.push_back(std::move(dom));
  }
}

}  // namespace

SyncClientResponse SyncClient::readReply(const LogDispatcher& log, const DynToken& reply, bool withNamesAndDomains) {
  SyncClientResponse r;
  readUserPart(log, reply.getDynToken(MT::eSyncUserToken), withNamesAndDomains, r);
  readVerdictPart(reply.getDynToken(MT::eProxyResponseToken), r);
  if (withNamesAndDomains) readDomainsPart(reply.getDynTokenArray(MT::eDomainResponsesToken), r);
  return r;
}

SyncClientResponse SyncClient::readReplyParts(const LogDispatcher& log, const DynToken& user, const DynToken& verdict,
                                              const std::vector<DynToken>& domains, bool withNamesAndDomains) {
  SyncClientResponse r;
  readUserPart(log, user, withNamesAndDomains, r);
  readVerdictPart(verdict, r);
  if (withNamesAndDomains) readDomainsPart(domains, r);
  return r;
}

namespace {

// Random bytes for message IDs, taken from the generator a few hundred at a
// time: a request of the generator costs as much as formatting many IDs.
// Per thread, so without a lock; a forked child starts an empty pool, or
// parent and child would hand out the same IDs.
struct GuidPool {
  static constexpr size_t kSize = 512;
  uint8_t bytes[kSize];
  size_t used = kSize;
};
thread_local GuidPool guidPool;

void emptyGuidPoolAfterFork() {
  OPENSSL_cleanse(guidPool.bytes, sizeof guidPool.bytes);
  guidPool.used = GuidPool::kSize;
}

void takeGuidBytes(uint8_t (&out)[16]) {
  GuidPool& pool = guidPool;
  if (pool.used + sizeof out > GuidPool::kSize) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, emptyGuidPoolAfterFork); });
    if (RAND_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes)) != 1) throw Error("Random generator failed");
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, sizeof out);
  OPENSSL_cleanse(pool.bytes + pool.used, sizeof out);  // each byte is handed out once
  pool.used += sizeof out;
}

}  // namespace

std::string SyncClient::newGuid() {
  uint8_t b[16];
  takeGuidBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0F];
  }
  return s;
}

std::optional<std::string> SyncClient::getSingleValueVariable(const std::optional<std::vector<std::string>>& list,
                                                              const std::string& name) {
  if (!list) return std::nullopt;
  for (const auto& e : *list)
    if (auto v = matchVariable(e, name)) return v;
  return std::nullopt;
}

std::optional<std::vector<std::string>> SyncClient::getMultiValueVariable(
    const std::optional<std::vector<std::string>>& list, const std::string& name) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *list)
    if (auto v = matchVariable(e, name)) out.push_back(*v);
  return out;
}

namespace {

// The steps of sendSyncPacket log as sendSyncPacket(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "sendSyncPacket"

// The TLS stream to the service, offering the session kept for its address
// when resuming; none after a connect time-out (logged). Throws on any other failure.
std::unique_ptr<TlsStream> openStream(const LogDispatcher& log, const SyncClientRequestConfig& config) {
  const std::shared_ptr<TlsContext> context = clientContext(config);
  int fd;
  try {
    fd = TcpSocket::connect(config.host, config.port, config.connectTimeoutMs);
  } catch (const ConnectTimeout&) {
    ASX_LOG(log, 5, "Connect timeout");
    return nullptr;
  }
  UniqueFd guard(fd);
  TcpSocket::setTimeouts(fd, config.ioTimeoutMs, config.ioTimeoutMs);
  const std::string sessionKey = config.resumeSessions ? fmt::format("{}:{}", config.host, config.port) : "";
  // The handshake as a whole ends within one I/O time-out: a peer that sends
  // a byte now and then must not hold the call. The tokens after it keep
  // the time-out of each wait only, as an event waits for the user.
  const TlsStream::Clock::time_point handshakeDeadline =
      config.ioTimeoutMs > 0 ? TlsStream::Clock::now() + std::chrono::milliseconds(config.ioTimeoutMs)
                             : TlsStream::kNoDeadline;
  std::unique_ptr<TlsStream> stream = TlsStream::connect(guard.release(), context, handshakeDeadline, sessionKey);
  stream->setDeadline(TlsStream::kNoDeadline);
  return stream;
}

// A reply that carries an event: the callback's answer, when it gives one,
// goes back in the event token; the reply after it is the verdict.
DynToken answerEvent(const LogDispatcher& log, TlsStream& stream, DynToken reply, bool dumpTokens,
                     const SyncClientEventCallback& callback) {
  const DynToken event = reply.getDynToken(MT::eEventToken);
  if (callback) {
    const uint32_t eventId = event.getUInt(ET::eEventID);
    const std::string data = event.getString(ET::eEventData, true);
    if (std::optional<std::string> answer = callback(eventId, data)) {
      DynToken answerToken(ET::tokenID);
      answerToken.setString(ET::eReturnData, *answer);
      reply.setDynToken(MT::eEventToken, answerToken);
      reply.send(stream);
    }
  }
  DynToken next = DynToken::recv(stream);
  if (dumpTokens) next.dump(log, "");
  return next;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

SyncClientResponse communicationError() {
  SyncClientResponse r;
  r.status = ProxyResponseToken::kErrorCommunication;
  return r;
}

}  // namespace

int32_t SyncClient::sendSyncPacket(const LogDispatcher& log, const SyncClientRequestConfig& config,
                                   const SyncClientUserData& request, SyncClientResponse& response, bool dumpTokens,
                                   const std::optional<IpEndpoint>& client, const std::string& messageIdIn,
                                   const SyncClientEventCallback& callback) {
  response = SyncClientResponse();
  const std::string workstation = workstationName(log, client);
  const std::string messageId = messageIdIn.empty() ? newGuid() : messageIdIn;
  ASX_LOG(log, 7, fmt::format("Sending SyncPacket to {}:{}, syncUUID: {}", config.host, config.port, messageId));
  const DynToken requestToken = buildRequestToken(request, workstation, messageId);

  std::unique_ptr<TlsStream> stream;
  try {
    stream = openStream(log, config);
    if (!stream) {
      response = communicationError();
      return 1;
    }
    requestToken.send(*stream);
    DynToken reply = DynToken::recv(*stream);
    if (dumpTokens) reply.dump(log, "");
    if (reply.has(MT::eEventToken)) reply = answerEvent(log, *stream, std::move(reply), dumpTokens, callback);

    SyncClientResponse r = readReply(log, reply, true);
    ASX_LOG(log, 7, "Sync done");
    stream->close();
    response = std::move(r);
    return 0;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Sync failed");
    if (stream) stream->close();
    response = communicationError();
    return 1;
  }
}

}  // namespace asx

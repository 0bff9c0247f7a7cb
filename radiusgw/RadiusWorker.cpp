#include "radiusgw/RadiusWorker.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/tls/TcpSocket.h"
#include "common/token/CLDAPReturnCode.h"
#include "common/util/Error.h"
#include "proxy/SyncClientInternal.h"
#include "radiusgw/BH.h"
#include "radiusgw/TtlsRelay.h"
#include "radiusgw/Utils.h"
#include "radiusgw/VendorSpecificAttribute.h"

namespace asx {

using namespace NaxRadius;
using NaxRadiusGateway::Config;
using NaxRadiusGateway::StateCacheEntry;
using NaxRadiusGateway::StateCacheEntrMSCHAP2;
using NaxRadiusGateway::StateCacheEntryMD5;
using NaxRadiusGateway::StateCacheEntryTTLS;

namespace {

constexpr const char* kMsChapName = "NaxRadiusGateway";

// A decimal number with white space around it and an optional sign.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string substituteVariables(std::string data, const std::vector<std::string>& variables) {
  for (const auto& v : variables) {
    auto [name, value] = NaxRadius::BH::stringSeperate(v, "=");
    const std::string placeholder = "%" + name + "%";
    for (size_t at = data.find(placeholder); at != std::string::npos; at = data.find(placeholder, at + value.size()))
      data.replace(at, placeholder.size(), value);
  }
  return data;
}

}  // namespace

RadiusWorker::RadiusWorker(RadiusRequest request, Verifier verifier)
    : request_(std::move(request)), verifier_(verifier ? std::move(verifier) : Verifier(&RadiusWorker::verifyAtProxy)) {
  client_ = TcpSocket::endpointText(request_.client);
}

void RadiusWorker::run() {
  const LogDispatcher& log = *request_.log;
  ASX_LOG(log, 7, "RadiusWorker started for client " + client_);
  try {
    handle();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Worker");
  } catch (...) {
    ASX_LOG(log, 1, "Worker: unknown error");
  }
  // A request that got no answer is handled anew when it comes again.
  duplicate_.end();
  ASX_LOG(log, 7, "RadiusWorker done for client " + client_);
}

void RadiusWorker::handle() {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS)
    BH::hexToLog(&log, request_.datagram, "From " + client_, 64);
  packet_.emplace(request_.datagram);
  if (!packet_->Valid()) {
    ASX_LOG(log, 3, "The received packet is not valid!");
    return;
  }
  packet_->dump(log, client_, request_.arrival, cfg.log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  if (!admit()) return;
  if (duplicate_.retransmission(request_, *packet_, client_)) return;
  if (packet_->getAttribute(RadiusAttributeType::USER_PASSWORD) && (cfg.authEnabled & Config::PAP))
    papVerification();
  else
    eapDispatch();
}

bool RadiusWorker::admit() {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  if (packet_->code() != RadiusCode::ACCESS_REQUEST) {
    ASX_LOG(log, 3, fmt::format("Packet of code {} from {} on the authentication port discarded",
                                codeName(packet_->code()), client_));
    return false;
  }
  if (packet_->hasMessageAuthenticator()) {
    if (!packet_->verifyMessageAuthenticator(cfg.sharedSecret)) {
      ASX_LOG(log, 3, "Message-Authenticator of the request from " + client_ + " does not match: discarded");
      return false;
    }
    return true;
  }
  // RFC 3579 section 3.2: EAP needs it; the setting asks it of every request (Blast-RADIUS).
  if (packet_->getAttribute(RadiusAttributeType::EAP_MESSAGE)) {
    ASX_LOG(log, 3, "Request with an EAP-Message but no Message-Authenticator from " + client_ + " discarded");
    return false;
  }
  if (cfg.requireMessageAuthenticator != 0) {
    ASX_LOG(log, 3, "Request without a Message-Authenticator from " + client_ + " discarded");
    return false;
  }
  return true;
}

std::string RadiusWorker::attributeText(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return BH::toText(bytes.first(n));
}

std::vector<uint8_t> RadiusWorker::DecodePapPassword(std::span<const uint8_t> hidden,
                                                     const Authenticator& requestAuthenticator,
                                                     const std::string& secret) {
  return Utils::DecodePapPassword(hidden, requestAuthenticator, secret);
}

int32_t RadiusWorker::verifyAtProxy(const RadiusRequest& request, const SyncClientUserData& user,
                                    SyncClientResponse& response, bool dump, const std::optional<IpEndpoint>& client) {
  const Config& cfg = *request.config;
  if (cfg.syncProxy1.empty())
    return SyncClientInternal::sendSyncPacketInternal(*request.log, user, response, dump, client, "");
  SyncClientRequestConfig sc;
  sc.host = cfg.syncProxy1;
  sc.port = static_cast<int32_t>(cfg.proxyPort);
  sc.pkcs12File = cfg.syncClientPkcs12Name;
  sc.pkcs12Password = cfg.syncClientPkcs12Password;
  sc.sslProtocols = cfg.enabledSslProtocolsSyncClient;
  return SyncClient::sendSyncPacket(*request.log, sc, user, response, dump, client, "", {});
}

std::optional<SyncClientResponse> RadiusWorker::verifyPap(const RadiusRequest& request, const RadiusPacket& packet,
                                                         const Verifier& verifier) {
  const LogDispatcher& log = *request.log;
  const Config& cfg = *request.config;
  const RadiusAttribute* hidden = packet.getAttribute(RadiusAttributeType::USER_PASSWORD);
  const RadiusAttribute* name = packet.getAttribute(RadiusAttributeType::USER_NAME);
  if (!hidden) throw Error("PAP request without a User-Password");
  if (!name) throw Error("PAP request without a User-Name");
  SyncClientUserData user;
  // UTF-8 as RFC 2865 asks; octets that are no UTF-8 are read as Latin-1 (older NAS), none replaced.
  std::vector<uint8_t> decoded = DecodePapPassword(hidden->value(), packet.authenticator(), cfg.sharedSecret);
  user.password = Utils::papPasswordText(decoded);
  std::fill(decoded.begin(), decoded.end(), 0);
  user.user = attributeText(name->value());
  ASX_LOG(log, 7, "PAP Auth, user " + *user.user);

  SyncClientResponse r;
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &request.client.sin_addr, address, sizeof address);
  const IpEndpoint client{address, ntohs(request.client.sin_port)};
  const int32_t rc = verifier(request, user, r, (cfg.log.logMask & Config::URGENCY_EXT_TOKEN_DUMP) != 0, client);
  if (rc != 0) {
    ASX_LOG(log, 7, fmt::format("Ambrel Proxy communication failed, rc: {}", rc));
    return std::nullopt;
  }
  if (r.status != 0 && r.status != 19) {
    ASX_LOG(log, 7, fmt::format("Ambrel Proxy failure, rc: {}", r.status));
    return std::nullopt;
  }
  // A verdict that still asks for a second factor is no logon: RADIUS has no way to ask for it here.
  if (r.status == 19 || r.authStatus == static_cast<uint32_t>(CLDAPReturnCode::OTP_REQUIRED)) {
    ASX_LOG(log, 7, fmt::format("Ambrel Proxy authentication failure: {} ({})", r.authMessage, r.authStatus));
    return std::nullopt;
  }
  return r;
}

void RadiusWorker::papVerification() {
  std::optional<SyncClientResponse> r = verifyPap(request_, *packet_, verifier_);
  if (!r) return sendReject();
  ASX_LOG(*request_.log, 7, "Ambrel Proxy authentication success.");
  std::vector<std::string> variables;
  if (r->userData && r->userData->syncAttributes) variables = *r->userData->syncAttributes;
  sendAccept(variables);
}

void RadiusWorker::eapDispatch() {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  std::optional<EAPMessage> eap;
  if (packet_->getAttribute(RadiusAttributeType::EAP_MESSAGE)) eap = EAPMessage::fromRadiusPacket(*packet_);
  if (!eap) return sendReject();
  std::shared_ptr<StateCacheEntry> entry = request_.stateCache->getAndRemove(packet_->getState());
  entry->identifier = eap->identifier;
  if (eap->code != static_cast<uint8_t>(EAPMessage::EAPCode::Response)) return sendReject();

  uint8_t type = eap->type;
  if (type == static_cast<uint8_t>(EAPMessage::EAPAuthType::Identity)) {
    ASX_LOG(log, 7, "EAP Identity " + attributeText(eap->data));
    switch (cfg.preferedEAPAuth) {
      case Config::EAP_MD5: type = 4; break;
      case Config::EAP_MSCHAP2: type = 26; break;
      case Config::EAP_TTLS_PAP: type = 21; break;
      default: break;
    }
  } else if (type == static_cast<uint8_t>(EAPMessage::EAPAuthType::NAK)) {
    if (eap->data.size() != 1) throw Error("NAK data.length != 1");
    type = eap->data[0];
    ASX_LOG(log, 7, fmt::format("Client requested auth {}", type));
  }
  if (type == 4 && (cfg.authEnabled & Config::EAP_MD5)) return handleMD5(*eap, std::move(entry));
  if (type == 26 && (cfg.authEnabled & Config::EAP_MSCHAP2)) return handleMSCHAP2(*eap, std::move(entry));
  if (type == 21 && (cfg.authEnabled & Config::EAP_TTLS_PAP)) return handleTTLS(*eap, std::move(entry));
  sendReject();
}

void RadiusWorker::handleTTLS(const EAPMessage& eap, std::shared_ptr<StateCacheEntry> entry) {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  if (!cfg.ttlsConfigured()) {
    ASX_LOG(log, 3, "EAP-TTLS refused: authEAPTTLSKeyP12 or authEAPTTLSKeyP12Password is not set");
    return sendReject();
  }
  auto ttls = std::dynamic_pointer_cast<StateCacheEntryTTLS>(entry);
  if (!ttls) ttls = std::make_shared<StateCacheEntryTTLS>(*entry);
  TtlsRelay::Settings settings;
  settings.p12File = cfg.authEAPTTLSKeyP12;
  settings.p12Password = cfg.authEAPTTLSKeyP12Password;
  settings.maxEngines = cfg.maxEAPTTLSConversations;
  TtlsRelay::Answer a = TtlsRelay::handle(eap, *ttls, settings, log);
  switch (a.kind) {
    case TtlsRelay::Answer::Kind::None:
      return;
    case TtlsRelay::Answer::Kind::Reject:
      return sendReject();
    case TtlsRelay::Answer::Kind::Challenge:
      if (!request_.stateCache->add(ttls)) throw Error("State already in use");
      sendPacket(RadiusCode::ACCESS_CHALLENGE, a.attributes);
      for (const std::string& line : a.afterSend) ASX_LOG(log, 7, line);
      return;
  }
}

void RadiusWorker::challenge(StateCacheEntry& entry, std::shared_ptr<StateCacheEntry> owned, uint8_t type,
                             const std::function<std::vector<uint8_t>(uint8_t eapId)>& data) {
  EAPMessage req;
  req.code = static_cast<uint8_t>(EAPMessage::EAPCode::Request);
  req.identifier = static_cast<uint8_t>(entry.identifier + 1);
  entry.identifier = req.identifier;
  req.type = type;
  req.data = data(req.identifier);
  std::vector<RadiusAttribute> attrs = EAPMessage::toRadiusAttributes(req.toBytesWithData());
  const std::vector<uint8_t> state = entry.stateToBytes();
  if (!request_.stateCache->add(std::move(owned))) throw Error("State already in use");
  attrs.emplace_back(RadiusAttributeType::STATE, state);
  sendPacket(RadiusCode::ACCESS_CHALLENGE, attrs);
}

void RadiusWorker::handleMD5(const EAPMessage& eap, std::shared_ptr<StateCacheEntry> entry) {
  const Config& cfg = *request_.config;
  if (cfg.authEAPMD5Password.empty()) {
    ASX_LOG(*request_.log, 3, "EAP-MD5 refused: authEAPMD5Password is not set");
    return sendReject();
  }
  auto md5 = std::dynamic_pointer_cast<StateCacheEntryMD5>(entry);
  if (!md5) md5 = std::make_shared<StateCacheEntryMD5>(*entry);
  if (!md5->challenge) {
    md5->challenge = BH::randomBytes(16);
    StateCacheEntryMD5& e = *md5;
    return challenge(e, md5, 4, [&](uint8_t) {
      std::vector<uint8_t> d{16};
      d.insert(d.end(), e.challenge->begin(), e.challenge->end());
      return d;
    });
  }
  const Authenticator expected = Utils::chapMD5(eap.identifier, BH::octets(cfg.authEAPMD5Password), *md5->challenge);
  if (eap.data.size() == 17 && eap.data[0] == 16 && BH::equals(eap.data, 1, expected, 0, 16))
    return sendAccept({});
  sendReject();
}

void RadiusWorker::handleMSCHAP2(const EAPMessage&, std::shared_ptr<StateCacheEntry> entry) {
  auto ms = std::dynamic_pointer_cast<StateCacheEntrMSCHAP2>(entry);
  if (!ms) ms = std::make_shared<StateCacheEntrMSCHAP2>(*entry);
  if (ms->challenge) return sendReject();  // the peer's response is not verified: never a logon
  ms->challenge = BH::randomBytes(16);
  StateCacheEntrMSCHAP2& e = *ms;
  challenge(e, ms, 26, [&](uint8_t eapId) {
    const size_t nameLength = std::strlen(kMsChapName);
    const size_t msLength = nameLength + 26;
    std::vector<uint8_t> d{1, eapId, static_cast<uint8_t>(msLength >> 8), static_cast<uint8_t>(msLength & 0xFF), 16};
    d.insert(d.end(), e.challenge->begin(), e.challenge->end());
    d.insert(d.end(), kMsChapName, kMsChapName + nameLength);
    d.insert(d.end(), 5, 0);
    return d;
  });
}

void RadiusWorker::addVsa(std::vector<RadiusAttribute>& out, const NaxRadiusGateway::VSAEntry& e,
                          const std::string& data) const {
  const LogDispatcher& log = *request_.log;
  if (e.dataType == 0) {
    if (e.vendorCode != 0)
      out.emplace_back(RadiusAttributeType::VENDOR_SPECIFIC,
                       VendorSpecificAttribute::getBytes(e.vendorCode, e.attributeNr, data));
    else
      out.emplace_back(static_cast<RadiusAttributeType>(e.attributeNr), BH::octets(data));
  } else if (e.dataType == 1) {
    if (e.vendorCode != 0) {
      if (auto v = parseNumber<int32_t>(data))
        out.emplace_back(RadiusAttributeType::VENDOR_SPECIFIC,
                         VendorSpecificAttribute::getBytes(e.vendorCode, e.attributeNr, *v));
      else
        ASX_LOG(log, 1, "VSA data needs to be numeric for data type Integer!");
    } else {
      if (auto v = parseNumber<uint32_t>(data))
        out.emplace_back(static_cast<RadiusAttributeType>(e.attributeNr), VendorSpecificAttribute::getBytesDataOnly(*v));
      else
        ASX_LOG(log, 1, "VSA data needs to be numeric for data type Integer!");
    }
  }
}

void RadiusWorker::sendAccept(const std::vector<std::string>& variables) {
  const LogDispatcher& log = *request_.log;
  std::vector<RadiusAttribute> attrs;
  for (const auto& e : request_.config->vsa) {
    const std::string data = substituteVariables(e.data, variables);
    if (data.empty()) {
      ASX_LOG(log, 7, fmt::format("Skipping VSA entry vendorCode {} attributeNr{} dataType {} because data is empty",
                                  e.vendorCode, e.attributeNr, e.dataType));
      continue;
    }
    ASX_LOG(log, 7, fmt::format("Adding VSA entry vendorCode {} attributeNr{} dataType {} data {}", e.vendorCode,
                                e.attributeNr, e.dataType, data));
    addVsa(attrs, e, data);
  }
  sendPacket(RadiusCode::ACCESS_ACCEPT, attrs);
}

void RadiusWorker::sendReject() { sendHeldBack(request_, *packet_, client_, duplicate_, rejectDelay); }

RadiusPacket RadiusWorker::answerTo(const RadiusPacket& request, RadiusCode code,
                                    const std::vector<RadiusAttribute>& attributes, const std::string& secret) {
  const Authenticator& requestAuth = request.authenticator();
  // The Message-Authenticator goes first (Blast-RADIUS): its HMAC covers the
  // answer with its value zero and the Request Authenticator in place.
  RadiusPacket answer(code, request.identifier());
  answer.SetAttribute(RadiusAttribute(RadiusAttributeType::MESSAGE_AUTHENTICATOR, Authenticator{}));
  for (const auto& a : attributes) answer.SetAttribute(a);
  copyProxyStates(request, answer);
  answer.SignMessageAuthenticator(secret, requestAuth);
  answer.SetAuthenticator(secret, requestAuth);
  return answer;
}

void RadiusWorker::sendPacket(RadiusCode code, const std::vector<RadiusAttribute>& attributes) {
  sendAnswer(request_, *packet_, code, attributes, client_, duplicate_);
}

void RadiusWorker::copyProxyStates(const RadiusPacket& request, RadiusPacket& answer) {
  // RFC 2865 section 5.33: every one, unchanged and in their order.
  for (const RadiusAttribute& a : request.attributes())
    if (a.type() == RadiusAttributeType::PROXY_STATE) answer.SetAttribute(a);
}

std::vector<uint8_t> RadiusWorker::preparedAnswer(const RadiusRequest& request, const RadiusPacket& packet,
                                                  RadiusCode code, const std::vector<RadiusAttribute>& attributes,
                                                  const std::string& client) {
  const LogDispatcher& log = *request.log;
  const Config& cfg = *request.config;
  RadiusPacket answer = answerTo(packet, code, attributes, cfg.sharedSecret);
  answer.dump(log, client, request.arrival, cfg.log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  const std::span<const uint8_t> out = answer.encoded();
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS) BH::hexToLog(&log, out, "To " + client, 64);
  return std::vector<uint8_t>(out.begin(), out.end());
}

void RadiusWorker::sendAnswer(const RadiusRequest& request, const RadiusPacket& packet, RadiusCode code,
                              const std::vector<RadiusAttribute>& attributes, const std::string& client,
                              RadiusDuplicateGuard& guard) {
  const std::vector<uint8_t> out = preparedAnswer(request, packet, code, attributes, client);
  // Kept before it leaves: a retransmission sent as soon as the answer arrives must find it.
  guard.answered(out);
  if (::sendto(request.socket->get(), out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&request.client),
               sizeof request.client) < 0)
    throw Error(fmt::format("sendto {}: {}", client, std::strerror(errno)));
}

void RadiusWorker::sendHeldBack(const RadiusRequest& request, const RadiusPacket& packet, const std::string& client,
                                RadiusDuplicateGuard& guard, std::chrono::milliseconds delay) {
  if (!request.replyTimer) {
    std::this_thread::sleep_for(delay);
    return sendAnswer(request, packet, RadiusCode::ACCESS_REJECT, {}, client, guard);
  }
  RadiusReplyTimer::Reply reply;
  reply.socket = request.socket;
  reply.client = request.client;
  reply.octets = preparedAnswer(request, packet, RadiusCode::ACCESS_REJECT, {}, client);
  reply.done = guard.handOver();
  std::function<void(std::span<const uint8_t>)> forget = reply.done;
  if (!request.replyTimer->schedule(RadiusReplyTimer::Clock::now() + delay, std::move(reply))) {
    forget({});
    ASX_LOG(*request.log, 3, "Access-Reject to " + client + " dropped: too many rejects are waiting");
  }
}

}  // namespace asx

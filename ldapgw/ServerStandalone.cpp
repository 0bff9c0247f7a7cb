/*
 * Answers LDAP requests from a small in-memory directory that is filled from the proxy's replies.
 * A message enters at handleOp and goes through dispatchOp and dispatchRequest, which call back
 * into the connection's object for bind, search and compare. A user bind stores the proxy's reply
 * and only marks the directory as pending; the tree is built by answered() or by the first
 * operation that reads it. In system user mode no user data comes with the bind, so each search
 * that names a different user fetches that user first. The bind flags, the last reply, the pending
 * flag and the tree together form the connection's state and have to change together.
 */
#include "ldapgw/ServerStandalone.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ber/BERDecoder.h"
#include "common/token/CLDAPReturnCode.h"
#include "common/util/SecretCompare.h"
#include "ldapgw/LDAPCaseFold.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/BindCredentials.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/RootDseBackEnd.h"
#include "proxy/SyncClientInternal.h"

namespace asx {

namespace {

// Shared by both proxy paths: verifyAtProxy turns this status into a refused bind, while
// fetchUserForSystemUser still accepts it when authStatus is LGW_SYSTEMUSER.
constexpr uint32_t kStatusAuthFailed = 19;

// The user values the directory of a connection is built from; the proxy
// service returns them on request, whatever its variable definitions transmit.
const std::vector<std::string> kDirectoryValues{"__DN__", "__GROUPDN__", "cn"};

// Splits at the last colon, so colons inside the address part stay with the address: "host:4711"
// gives "host" and port 4711. Text that is empty or has no colon gives no end point at all.
std::optional<IpEndpoint> endpointOf(const std::string& peer) {
  const auto colon = peer.rfind(':');
  if (peer.empty() || colon == std::string::npos) return std::nullopt;
  IpEndpoint e{peer.substr(0, colon), 0};
  // std::stoi throws when the text after the colon is not a number or does not fit an int. The
  // address is still of use then, so the end point is kept with port 0.
  try {
    e.port = std::stoi(peer.substr(colon + 1));
  } catch (...) {
  }
  return e;
}


// What adding attrs value by value makes of a new entry: repeated attribute
// names joined, no attribute without values (so none at all may be left).
LDAPTree::Entry entryOf(LDAPUtil::Attributes attrs) {
  // Names are compared exactly, case included, and the first occurrence fixes the position. For
  // example cn=[a], mail=[x], cn=[b] becomes cn=[a, b], mail=[x].
  LDAPTree::Entry entry;
  for (auto& attr : attrs) {
    auto& values = attr.second;
    if (values.empty()) continue;
    const std::string& name = attr.first;
    // The search has to come before the emplace_back below, because name refers to attr.first,
    // which is moved from there.
    const auto same = std::find_if(entry.begin(), entry.end(), [&](const auto& a) { return a.first == name; });
    if (same == entry.end())
      entry.emplace_back(std::move(attr.first), std::move(values));
    else
      same->second.insert(same->second.end(), values.begin(), values.end());
  }
  return entry;
}

// Only s is lowered, so prefix must already be in lower case or it can never match. The size test
// comes first: a shorter s is no match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LDAPUtil::toLower(std::string(s.substr(0, prefix.size()))) == prefix;
}

// The proxy's own values in a reply: its internal variables ("__DN__",
// "__GROUP__"...) and the settings of the second factor ("OTPType",
// "QOTPState"...). They are no attributes of the user.
bool isInternalVariable(std::string_view name) {
  return name.starts_with("__") || startsWithNoCase(name, "otp") || startsWithNoCase(name, "qotp");
}

}  // namespace

// The parameters are moved from, so tree_ reads config_ and not config. This relies on config_
// being declared before tree_ in the class, since members are initialised in declaration order.
ServerStandalone::ServerStandalone(std::shared_ptr<const NaxLGW::Config> config,
                                   std::shared_ptr<const LogDispatcher> log, const std::string& peer,
                                   ProxyExchange exchange)
    : config_(std::move(config)),
      log_(std::move(log)),
      client_(endpointOf(peer)),
      exchange_(std::move(exchange)),
      tree_({config_->baseDN}, config_->vendorName) {}

int32_t ServerStandalone::askProxy(const NaxLGW::Config& cfg, const LogDispatcher& log,
                                   const SyncClientUserData& request, SyncClientResponse& response, bool dumpTokens,
                                   const std::optional<IpEndpoint>& client) {
  // An empty syncProxy1 selects the in-process call, which needs none of the host, port,
  // certificate or TLS protocol settings gathered below.
  if (cfg.syncProxy1.empty())
    return SyncClientInternal::sendSyncPacketInternal(log, request, response, dumpTokens, client, "");
  SyncClientRequestConfig sc;
  sc.host = cfg.syncProxy1;
  sc.port = static_cast<int32_t>(cfg.proxyPort);
  sc.pkcs12File = cfg.syncClientPkcs12Name;
  sc.pkcs12Password = cfg.syncClientPkcs12Password;
  sc.sslProtocols = cfg.enabledSslProtocolsSyncClient;
  return SyncClient::sendSyncPacket(log, sc, request, response, dumpTokens, client, "", {});
}

namespace {

// The type of the first control marked critical ("/2": [0] Controls); none
// when there is none. The gateway supports no control, so a critical one
// cannot be honoured; other controls are ignored (RFC 4511 4.1.11).
std::optional<std::string> criticalControl(const Asn1Node& message) {
  // Children 0 and 1 of an LDAP message are the message ID and the operation. The controls are
  // optional, hence the check for both a missing node and a different tag.
  const Asn1Node* controls = message.GetChildNode(2);
  if (!controls || controls->tagByte() != 0xA0) return std::nullopt;
  for (size_t i = 0; i < controls->ChildNodeCount(); ++i) {
    const Asn1Node& c = *controls->GetChildNode(static_cast<int64_t>(i));
    // Criticality is optional and defaults to false. When it is left out, the second child may be
    // the control's value instead, so only a BOOLEAN (tag 0x01) is read as the flag.
    const Asn1Node* criticality = c.GetChildNode(1);
    if (!criticality || criticality->tagByte() != 0x01) continue;
    const std::string flag = criticality->asString();
    // In BER any nonzero octet means true, so the test is against 0 and not against 0xFF.
    if (!flag.empty() && flag.front() != 0) {
      const Asn1Node* type = c.GetChildNode(0);
      // A critical control without a type still gives a value, an empty string, so that the caller
      // refuses the request; nullopt would let it through.
      return type ? type->asString() : std::string();
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::unique_ptr<Asn1Node>> ServerStandalone::dispatchOp(
    const NaxLGW::Config& config, const LogDispatcher& log, const Asn1Node& message, bool tlsInEffect,
    bool& startTls, const DirectoryHandlers& handlers) {
  // Cleared before anything else, so each early return below leaves the caller with false.
  startTls = false;
  // The dump never shows a bind's password.
  if (config.log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(log, message, 0, "");
  const int32_t messageId = static_cast<int32_t>(BERDecoder(message).getInt("/0"));
  const int32_t op = LDAPUtil::operationOf(message);
  // The size of the whole element: one tag byte, the bytes of the length field, then the content.
  // It is used for the log line only.
  const uint64_t length = 1 + message.lengthByteCount() + message.contentLength();
  ASX_LOG(log, 7,
          fmt::format("Packet length {} msgId {}, ldapOP: {} ({})", length, messageId, LDAPUtil::opName(op), op));
  const std::optional<uint8_t> response = LDAPUtil::responseOf(op);
  if (!response) return {};  // Unbind, Abandon, answers: nothing to answer
  // Checked before the request is dispatched, so an operation with a critical control is refused
  // without having had any effect.
  if (const auto control = criticalControl(message)) {
    const LDAPResult r{LDAPResult::unavailableCriticalExtension, "", "Critical control not supported: " + *control};
    ASX_LOG(log, 7, r.diagnosticMessage);
    return LDAPResult::toAnswers(r, messageId, *response);
  }
  // Every request gets an answer: one that cannot be read or served gets its error.
  try {
    return dispatchRequest(log, message, messageId, op, tlsInEffect, startTls, handlers);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Packet analyse exception");
    // handleExtReq sets the flag before it builds its answer. If building it throws, the client
    // gets protocolError and must not find the connection switching to TLS.
    startTls = false;
    return LDAPResult::toAnswers({LDAPResult::protocolError, "", e.what()}, messageId, *response);
  }
}

std::vector<std::unique_ptr<Asn1Node>> ServerStandalone::dispatchRequest(const LogDispatcher& log,
                                                                         const Asn1Node& message, int32_t messageId,
                                                                         int32_t op, bool tlsInEffect, bool& startTls,
                                                                         const DirectoryHandlers& handlers) {
  std::vector<std::unique_ptr<Asn1Node>> out;
  switch (op) {
    case LDAPUtil::BIND_REQ: {
      // A refusal is already the complete answer; the bind handler, and with it the proxy, is
      // asked only when there is none.
      std::unique_ptr<Asn1Node> refused = BindCredentials::refusal(message, messageId);
      out.push_back(refused ? std::move(refused) : handlers.bind(message, messageId));
      break;
    }
    case LDAPUtil::SEARCH_REQ: {
      LDAPSearchRequest request = LDAPSearchRequest::fromAsn1Node(message);
      ASX_LOG(log, 7, request.toString());
      out = handlers.search(request, messageId);
      break;
    }
    case LDAPUtil::COMPARE_REQ: {
      const BERDecoder d(message);
      // The compare request sits at /1: its entry DN is child 0, and child 1 is the pair of
      // attribute description and asserted value.
      const std::string dn = d.getString("/1/0");
      const std::string attribute = d.getString("/1/1/0");
      const LDAPResult r = handlers.compare(dn, attribute, d.getString("/1/1/1"));
      // The asserted value is left out of the log line.
      ASX_LOG(log, 7, fmt::format("Compare '{}' {}: {}", dn, attribute, r.resultCode));
      out.push_back(LDAPResult::toResponse(r, messageId, LDAPUtil::COMPARE_RESP));
      break;
    }
    case LDAPUtil::EXTENDED_REQ: out.push_back(handleExtReq(log, message, messageId, tlsInEffect, startTls)); break;
    default:  // Modify, Add, Delete, ModifyDN
      // responseOf has a value here, because dispatchOp has already returned for operations that
      // have no response.
      out.push_back(LDAPResult::toResponse({LDAPResult::unwillingToPerform, "", "The directory cannot be changed"},
                                           messageId, *LDAPUtil::responseOf(op)));
      break;
  }
  return out;
}

std::vector<std::unique_ptr<Asn1Node>> ServerStandalone::handleOp(const Asn1Node& message, bool tlsInEffect,
                                                                  bool& startTls) {
  // The handlers capture this and are used only while the call runs; dispatchOp does not keep
  // them.
  return dispatchOp(*config_, *log_, message, tlsInEffect, startTls,
                    {[this](const Asn1Node& m, int32_t id) { return handleBind(m, id); },
                     [this](LDAPSearchRequest& r, int32_t id) { return handleSearch(r, id); },
                     [this](const std::string& dn, const std::string& attribute, const std::string& value) {
                       // A compare may be the first request after a bind, so a pending directory
                       // is built first. Unlike a search, a compare in system user mode fetches
                       // nothing: it reads the tree as the last lookup left it.
                       ensureDirectory();
                       return LDAPSearchRequest::compareExec(dn, attribute, value, &tree_, anonymous_);
                     }});
}

std::unique_ptr<Asn1Node> ServerStandalone::handleBind(const Asn1Node& message, int32_t messageId) {
  ASX_LOG(*log_, 7, LDAPUtil::bindReqToString(message));
  const BERDecoder d(message);
  const std::string dn = d.getString("/1/1");
  const std::string password = d.getString("/1/2");
  // Every bind attempt starts from an unbound connection.
  anonymous_ = false;
  systemUserMode_ = false;
  // A system user bind empties the tree. If the name survived, the next search for the same user
  // would count as already fetched and be answered from that empty tree.
  lastLookedUpUser_.clear();
  LDAPResult r;
  if (dn.empty() && password.empty()) {
    anonymous_ = true;
    // An anonymous client must not see entries left by an earlier bind on the same connection.
    clearDirectory();
  } else if (LDAPUtil::compareDN(dn, config_->systemUserDN)) {
    // An empty password never opens the system user, configured or sent.
    if (!password.empty() && !config_->systemUserPassword.empty() &&
        sameSecret(password, config_->systemUserPassword)) {
      systemUserMode_ = true;
      // The system user starts with an empty directory; handleSearch fills it one looked-up user
      // at a time.
      clearDirectory();
      ASX_LOG(*log_, 7, "SystemUser bind success");
    } else {
      r = {LDAPResult::invalidCredentials, "", "SystemUser bind failed"};
      ASX_LOG(*log_, 7, r.diagnosticMessage);
    }
  } else {
    r = bindUser(dn, password);
  }
  // A rejected bind also drops the directory of the bind before it, so later searches cannot read
  // the earlier user's entries.
  if (r.resultCode != LDAPResult::success && !systemUserMode_ && !anonymous_) clearDirectory();
  auto answer = LDAPResult::toAsn1Node(r, messageId);
  ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(*answer));
  return answer;
}

// Checks run from the outside in: the exchange itself (rc), the proxy's status, the authentication
// verdict, then the DN. Each failure returns invalidCredentials, and only the text tells them
// apart. The reply is filled for the caller in either case, so its content must not be taken as
// proof of a logon.
LDAPResult ServerStandalone::verifyAtProxy(const ProxyExchange& exchange, const NaxLGW::Config& config,
                                           const LogDispatcher& log, const std::optional<IpEndpoint>& client,
                                           const std::string& dn, const std::string& password,
                                           SyncClientResponse& reply) {
  SyncClientUserData request;
  request.user = LDAPUtil::getUserFromBindDN(dn);
  request.password = password;
  request.userAttributeRequest = kDirectoryValues;
  const bool dump = (config.log.logMask & NaxLGW::Config::URGENCY_EXT_TOKEN_DUMP) != 0;
  const int32_t rc = exchange ? exchange(request, reply, dump, client)
                              : askProxy(config, log, request, reply, dump, client);
  // A nonzero rc means no reply was read, so the fields of reply are not looked at before this
  // test.
  if (rc != 0) return {LDAPResult::invalidCredentials, "", fmt::format("Ambrel Proxy communication failed, rc: {}", rc)};
  if (reply.status != 0 && reply.status != kStatusAuthFailed)
    return {LDAPResult::invalidCredentials, "", fmt::format("Ambrel Proxy failure, rc: {}", reply.status)};
  // A verdict that still asks for a second factor is no logon: a bind cannot ask for it.
  if (reply.status == kStatusAuthFailed || reply.authStatus == static_cast<uint32_t>(CLDAPReturnCode::OTP_REQUIRED))
    return {LDAPResult::invalidCredentials, "",
            fmt::format("Ambrel Proxy authentication failure: {} ({})", reply.authMessage, reply.authStatus)};
  // The proxy verified the user named by the DN's first value; a full DN must
  // be that user's own, or the connection would count as bound under another name.
  if (dn.find('=') != std::string::npos) {
    // A reply without user data or without "__DN__" leaves nothing to compare with, and a full DN
    // is then refused.
    const std::optional<std::string> userDN =
        reply.userData ? SyncClient::getSingleValueVariable(reply.userData->syncAttributes, "__DN__") : std::nullopt;
    // Both sides are folded first, so a difference in case alone does not refuse the bind. Binding
    // as "cn=ann,ou=a" when the proxy returns "cn=ann,ou=b" fails even with the right password for
    // ann; a bare "ann" skips this check.
    if (!userDN || !LDAPUtil::compareDN(LDAPCaseFold::fold(*userDN), LDAPCaseFold::fold(dn))) {
      ASX_LOG(log, 3, "Bind refused: the bind DN '" + dn + "' is not the DN of the user '" +
                          LDAPUtil::getUserFromBindDN(dn) + "' (" + userDN.value_or("") + ")");
      return {LDAPResult::invalidCredentials, "", "The bind DN is not the DN of the user"};
    }
  }
  return {};
}

std::vector<std::string> ServerStandalone::userAttributes(const std::vector<std::string>& variables,
                                                         const std::string& userDN, const SyncClientUserData& user) {
  std::vector<std::string> out;
  // Starts as true when the DN itself is named by cn, as in "cn=ann,ou=a"; no cn then has to be
  // made up.
  bool hasCn = LDAPUtil::toLower(LDAPUtil::trim(LDAPUtil::seperate(userDN, "=").first)) == "cn";
  for (const std::string& v : variables) {
    const auto [name, value] = LDAPUtil::seperate(v, "=");
    // Group DNs become memberOf values.
    if (name == "__GROUPDN__") {
      // Has to come before the filter below, which would drop the name for its leading "__".
      out.push_back(v);
      continue;
    }
    if (value.empty() || isInternalVariable(name)) continue;
    // Reached only by variables that are kept, so an empty "cn=" does not count and a name is
    // still made up below.
    hasCn = hasCn || LDAPUtil::toLower(name) == "cn";
    out.push_back(v);
  }
  if (!hasCn) {
    // Person entries have a common name: the directory's given name and
    // surname when the reply has them, else the user name.
    const std::string given = user.givenName.value_or(""), sn = user.surname.value_or("");
    // The space is added only between two present parts: "Ann" and "Lee" give "Ann Lee", while
    // "Lee" alone gives "Lee". With neither, the returned user name is tried, then the user part
    // of the DN; if that is empty too, no cn is added.
    std::string cn = given.empty() || sn.empty() ? given + sn : given + " " + sn;
    if (cn.empty()) cn = user.returnedUser.value_or("");
    if (cn.empty()) cn = LDAPUtil::getUserFromBindDN(userDN);
    if (!cn.empty()) out.push_back("cn=" + cn);
  }
  return out;
}

std::optional<IpEndpoint> ServerStandalone::clientEndpoint(const std::string& peer) { return endpointOf(peer); }

LDAPResult ServerStandalone::bindUser(const std::string& dn, const std::string& password) {
  SyncClientResponse reply;
  const LDAPResult r = verifyAtProxy(exchange_, *config_, *log_, client_, dn, password, reply);
  // The reply is kept whatever the verdict, but only success marks it for building. Until then
  // tree_ may still hold the previous bind's entries, so code that reads tree_ must call
  // ensureDirectory() first.
  lastReply_ = std::move(reply);
  // Built once the answer has gone (answered()), or at the first use.
  directoryPending_ = r.resultCode == LDAPResult::success;
  return r;
}

std::vector<std::unique_ptr<Asn1Node>> ServerStandalone::handleSearch(LDAPSearchRequest& request,
                                                                      int32_t messageId) {
  if (systemUserMode_) {
    // The user to fetch is taken from the search filter. When the filter names none, or names the
    // user fetched last, the search runs on the directory as it stands.
    const std::string user = LDAPUtil::getUserFromSearchFiler(*request.filter);
    std::optional<LDAPResult> failure;
    if (user.empty()) {
      ASX_LOG(*log_, 7, "SystemUserBindMode, Unable to extract the user from the search filter.");
    } else if (user == lastLookedUpUser_) {
      ASX_LOG(*log_, 7, "SystemUserBindMode, extracted user '" + user + "' from search filter, sync already done.");
    } else {
      ASX_LOG(*log_, 7, "SystemUserBindMode, extracted user '" + user + "' from search filter.");
      failure = fetchUserForSystemUser(user);
    }
    if (failure) {
      ASX_LOG(*log_, 7, failure->diagnosticMessage);
      // A failed lookup ends the search here; going on would answer from the tree of the user
      // fetched before.
      LDAPSearchResult result(failure->resultCode, failure->diagnosticMessage);
      result.dump(*log_, "");
      return LDAPSearchResult::toAsn1Node(result, messageId);
    }
  }
  // Does something only after an accepted user bind. In system user mode nothing is pending, since
  // both the bind and a successful lookup clear the flag.
  ensureDirectory();
  const LDAPSearchResult result = LDAPSearchRequest::searchExec(request, &tree_, anonymous_);
  result.dump(*log_, "");
  return LDAPSearchResult::toAsn1Node(result, messageId);
}

std::optional<LDAPResult> ServerStandalone::fetchUserForSystemUser(const std::string& user) {
  SyncClientUserData request;
  request.user = user;
  // No password is known for the user being looked up. A fixed text takes its place, and the
  // variable on the next line marks the request as a system user lookup.
  request.password = "NO_PASSWORD";
  request.syncAttributes = std::vector<std::string>{"__lgwSystemUserMode__=1"};
  request.userAttributeRequest = kDirectoryValues;
  const int32_t rc = exchange(request);
  if (rc != 0)
    return LDAPResult{LDAPResult::noSuchObject, "",
                      fmt::format("SystemUserBindMode, Ambrel Proxy communication failed, rc: {}", rc)};
  // exchange() stores a reply on each normal return, so lastReply_ holds a value here.
  const SyncClientResponse& reply = *lastReply_;
  if (reply.status != 0 && reply.status != kStatusAuthFailed)
    return LDAPResult{LDAPResult::noSuchObject, "",
                      fmt::format("SystemUserBindMode, Ambrel Proxy failure, rc: {}", reply.status)};
  // Nobody's password was checked, so a failed authentication is accepted here when its authStatus
  // is LGW_SYSTEMUSER. With any other code the user counts as not found.
  if (reply.status == kStatusAuthFailed && reply.authStatus != static_cast<uint32_t>(CLDAPReturnCode::LGW_SYSTEMUSER))
    return LDAPResult{LDAPResult::noSuchObject, "",
                      fmt::format("Ambrel Proxy authentication failure: {} ({})", reply.authMessage, reply.authStatus)};
  // Recorded only after a successful lookup, so a failed one is tried again by the next search for
  // that user.
  lastLookedUpUser_ = user;
  directoryPending_ = false;
  getLDAPTreeFromSyncResponse();
  return std::nullopt;
}

std::unique_ptr<Asn1Node> ServerStandalone::handleExtReq(const LogDispatcher& log, const Asn1Node& message,
                                                         int32_t messageId, bool tlsInEffect, bool& startTls) {
  const BERDecoder d(message);
  const std::string name = d.getString("/1/0");
  ASX_LOG(log, 7, "LDAP Extended Operation Request '" + name + "'");
  // Only StartTLS is served; any other request is refused and the connection goes on.
  if (name != RootDseBackEnd::kStartTlsOid)
    return LDAPResult::toExtendedResponse(
        LDAPResult{LDAPResult::protocolError, "", "Unsupported extended operation " + name}, messageId, "");
  if (tlsInEffect) {
    // The trailing NUL is part of the message. It is appended as a character because a NUL inside
    // the literal would end the string when it is converted.
    LDAPResult r{LDAPResult::operationsError, "",
                 std::string("00000000: LdapErr: DSID-0C091325, comment: TLS or SSL already in effect, data 0, v4563") +
                     '\0'};
    return LDAPResult::toExtendedResponse(r, messageId, RootDseBackEnd::kStartTlsOid);
  }
  // Only reports that StartTLS was accepted; the answer built below still has to be sent before
  // the TLS handshake, and nothing here starts it.
  startTls = true;
  return LDAPResult::toExtendedResponse(LDAPResult{}, messageId, RootDseBackEnd::kStartTlsOid);
}

int32_t ServerStandalone::exchange(const SyncClientUserData& request) {
  const bool dump = (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_TOKEN_DUMP) != 0;
  SyncClientResponse response;
  const int32_t rc = exchange_ ? exchange_(request, response, dump, client_)
                               : askProxy(*config_, *log_, request, response, dump, client_);
  // Stored even when rc is not 0, replacing the earlier reply, so callers must test rc before they
  // use it.
  lastReply_ = std::move(response);
  return rc;
}

void ServerStandalone::getLDAPTreeFromSyncResponse() {
  // The reply's values are read in place: they are the bulk of a reply.
  static const std::optional<std::vector<std::string>> kNone;
  static const std::vector<std::string> kEmpty;
  // Points into lastReply_ instead of copying, so lastReply_ must not be replaced while this
  // method runs.
  const std::optional<std::vector<std::string>>* variables = &kNone;
  std::string returnedUser;
  if (lastReply_ && lastReply_->userData) {
    variables = &lastReply_->userData->syncAttributes;
    returnedUser = lastReply_->userData->returnedUser.value_or("");
  }
  // Without a "__DN__" value the entry is named after the returned user, for example "cn=ann".
  const std::string dn = SyncClient::getSingleValueVariable(*variables, "__DN__").value_or("cn=" + returnedUser);
  std::vector<std::string> dns{dn};
  if (auto groups = SyncClient::getMultiValueVariable(*variables, "__GROUPDN__"))
    for (std::string& g : *groups) dns.push_back(std::move(g));
  // The new tree is filled on its own and then takes the place of the old one, so entries of
  // different users are never merged.
  LDAPTree tree({config_->baseDN}, config_->vendorName);
  static const SyncClientUserData kNoUser;
  const std::vector<std::string> attributes =
      userAttributes(*variables ? **variables : kEmpty, dn, lastReply_ && lastReply_->userData ? *lastReply_->userData : kNoUser);
  for (auto& [key, attrs] : LDAPUtil::buildLDAPTree(dns, attributes)) {
    if (key == LDAPTree::kBaseKey) {
      // Values for the root entry's key join that entry.
      for (const auto& [name, values] : attrs)
        for (const std::string& v : values) tree.addValue(key, name, v);
      continue;
    }
    // Every other key is new to the tree: the entry is moved in whole.
    LDAPTree::Entry entry = entryOf(std::move(attrs));
    // An entry whose attributes all lack values comes back empty from entryOf and is left out of
    // the tree.
    if (!entry.empty()) tree.addEntry(key, std::move(entry));
  }
  tree_ = std::move(tree);
}

// Search, compare, directory() and answered() all come through here; the first of them builds the
// tree and the others return at once.
void ServerStandalone::ensureDirectory() {
  if (!directoryPending_) return;
  directoryPending_ = false;
  getLDAPTreeFromSyncResponse();
}

void ServerStandalone::clearDirectory() {
  // lastReply_ is not cleared here. If the flag stayed set, the next ensureDirectory() would
  // rebuild the dropped directory from that reply.
  directoryPending_ = false;
  tree_ = LDAPTree({config_->baseDN}, config_->vendorName);
}

}  // namespace asx

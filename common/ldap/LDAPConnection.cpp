#include "common/ldap/LDAPConnection.h"

#include <ldap.h>
#include <openldap.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/ldap/LDAPDeadlineIO.h"
#include "common/tls/NameResolver.h"
#include "common/util/SecretCompare.h"

namespace asx {

namespace {

using Clock = LDAPConnection::Clock;
using ldapio::connectFirst;
using ldapio::addDeadlineLayer;
using ldapio::errorText;
using ldapio::msUntil;
using ldapio::serverDown;
using ldapio::toTimeval;

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// Attribute names as libldap takes them: a null-terminated list, or null
// for all attributes; a request's usual few need no allocation.
class AttributeNames {
 public:
  explicit AttributeNames(const std::vector<std::string>& names) {
    if (names.empty()) return;
    char** out = inline_.data();
    if (names.size() >= inline_.size()) {
      heap_.resize(names.size() + 1);
      out = heap_.data();
    }
    for (size_t i = 0; i < names.size(); ++i) out[i] = const_cast<char*>(names[i].c_str());
    out[names.size()] = nullptr;
    list_ = out;
  }
  AttributeNames(const AttributeNames&) = delete;
  AttributeNames& operator=(const AttributeNames&) = delete;
  char** get() const { return list_; }

 private:
  std::array<char*, 16> inline_{};
  std::vector<char*> heap_;
  char** list_ = nullptr;
};

// libldap sets up its process-wide options at its first use, without a
// lock: one thread does that before any connection is made.
void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
}

}  // namespace

bool LDAPError::isOperationFailure(int32_t n) {
  if ((n >= 0 && n <= 14) || (n >= 16 && n <= 21) || (n >= 32 && n <= 34)) return true;
  if (n == 36 || n == 48 || (n >= 50 && n <= 54) || n == 60 || n == 61) return true;
  return (n >= 64 && n <= 71) || n == 76 || n == 80;
}

int32_t LDAPError::fromLibrary(int rc) {
  if (rc <= -1 && rc >= -17) return 80 - rc;
  return rc;
}

LDAPConnection::LDAPConnection(const std::string& host, uint32_t port, bool ldaps, const Options& options)
    : host_(host.empty() ? "localhost" : host), port_(port), ldaps_(ldaps), options_(options) {
  // An IPv6 literal needs brackets in the URL; the URL names the host for
  // the certificate check.
  const std::string h = host_.find(':') != std::string::npos && host_.front() != '[' ? "[" + host_ + "]" : host_;
  url_ = std::string(ldaps ? "ldaps://" : "ldap://") + h + ":" + std::to_string(port);
}

LDAPConnection::~LDAPConnection() { close(); }

void LDAPConnection::close() {
  if (ld_ != nullptr) {
    // Unbinding writes once and does not wait for a server that stopped reading.
    ioDeadline_ = Clock::now();
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
    sb_ = nullptr;
    appliedTimeoutMs_ = 0;
  }
  closed_ = true;
  bound_ = false;
  boundDN_.clear();
  carryDigest_.clear();
}

void LDAPConnection::carryIdentity(const std::string& dn, Clock::duration maxAge) {
  carryDN_ = dn;
  carryAge_ = maxAge;
  carryDigest_.clear();
}

bool LDAPConnection::carryOn(const std::string& dn, const std::string& password) {
  if (!mustBind_ || carryDN_.empty() || dn != carryDN_ || !bound_ || boundDN_ != dn || carryDigest_.empty() ||
      !reusable())
    return false;
  if (Clock::now() - carryBoundAt_ >= carryAge_ || !sameDigest(passwordDigest(password), carryDigest_)) return false;
  mustBind_ = kept_ = false;
  return true;
}

std::string LDAPConnection::passwordDigest(const std::string& password) {
  try {
    return processKeyedDigest(password);
  } catch (const std::exception&) {
    return std::string();  // no digest: nothing is ever carried on
  }
}

void LDAPConnection::reuse(const Options& options) {
  options_ = options;
  kept_ = mustBind_ = true;
  // Referrals stay off (configure); the handle's own time-out follows the
  // new request's, set only when it changed: each option takes libldap's lock.
  if (ld_ != nullptr) applyOperationTimeout();
}

void LDAPConnection::applyOperationTimeout() {
  const int ms = std::max(1, options_.operationTimeoutMs);
  if (ms == appliedTimeoutMs_) return;
  timeval op = toTimeval(ms);
  if (ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &op) == LDAP_OPT_SUCCESS) appliedTimeoutMs_ = ms;
}

bool LDAPConnection::reusable() const { return ld_ != nullptr && !closed_ && answered_; }

bool LDAPConnection::idleAndOpen() const {
  if (!reusable() || sb_ == nullptr) return false;
  ber_socket_t fd = -1;
  if (ber_sockbuf_ctrl(sb_, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return false;
  // Bytes already read ahead count as much as bytes in the kernel: the
  // server said something unasked.
  if (ber_sockbuf_ctrl(sb_, LBER_SB_OPT_DATA_READY, nullptr) != 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

void LDAPConnection::requireOwnBind() const {
  if (mustBind_) throw Error("A kept directory connection was used before its new request bound it");
}

void LDAPConnection::fail(int rc, const std::string& diagnostic) {
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) close();
  throw LDAPError(LDAPError::fromLibrary(rc), errorText(rc), diagnostic);
}

int LDAPConnection::failedResultCode() const {
  int err = LDAP_SERVER_DOWN;
  if (ld_ == nullptr || ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &err) != LDAP_OPT_SUCCESS || err == LDAP_SUCCESS)
    err = LDAP_SERVER_DOWN;
  return err;
}

std::string LDAPConnection::diagnosticMessage() const {
  std::string text;
  char* diag = nullptr;
  if (ld_ != nullptr && ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    text = diag;
    ldap_memfree(diag);
  }
  return text;
}

void LDAPConnection::ensureOpen() {
  if (ld_ != nullptr) return;
  if (closed_) fail(LDAP_SERVER_DOWN);
  const auto network = Clock::now() + std::chrono::milliseconds(std::max(1, options_.networkTimeoutMs));
  try {
    open(std::min(network, options_.deadline));
  } catch (const LDAPError&) {
    close();
    throw;
  }
}

void LDAPConnection::open(Clock::time_point deadline) {
  ioDeadline_ = deadline;
  std::vector<ResolvedAddress> addresses;
  try {
    addresses = NameResolver::resolve(host_, static_cast<uint16_t>(port_), deadline);
  } catch (const ResolveError& e) {
    serverDown(e.what());
  }
  UniqueFd fd = connectFirst(addresses, port_, deadline);
  initialiseLibrary();
  LDAP* ld = nullptr;
  const int rc = ldap_init_fd(fd.get(), LDAP_PROTO_TCP, url_.c_str(), &ld);
  if (rc != LDAP_SUCCESS || ld == nullptr) serverDown("ldap_init_fd: " + errorText(rc));
  fd.release();  // the handle closes it from now on
  ld_ = ld;
  configure();
  if (ldaps_) startTls();
}

void LDAPConnection::configure() {
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld_, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
      addDeadlineLayer(sb, &ioDeadline_) != 0)
    serverDown("the socket layer could not be installed");
  // liblber allocates a message's declared length before its bytes come:
  // without a maximum, one header from a hostile server costs gigabytes.
  ber_len_t maxIncoming = kMaxMessageBytes;
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &maxIncoming) != 1)
    serverDown("the message size limit could not be set");
  sb_ = sb;
  int version = LDAP_VERSION3;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap would resolve and connect the referred servers itself, without
  // a bound on the name lookup: referrals are followed by search instead.
  ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  applyOperationTimeout();
  // The connection is ours alone: no restart of interrupted calls behind our back.
  ldap_set_option(ld_, LDAP_OPT_RESTART, LDAP_OPT_OFF);
}

void LDAPConnection::startTls() {
  applyTlsCheck();
  // The handshake runs under the deadline layer: a server that accepts and
  // stays silent ends it with a pull error at the deadline.
  const int rc = ldap_install_tls(ld_);
  // A handshake that libldap left unfinished is no secure channel either.
  if (rc != LDAP_SUCCESS || ldap_tls_inplace(ld_) == 0) {
    std::string diagnostic = diagnosticMessage();
    if (diagnostic.empty()) diagnostic = "TLS handshake failed: " + errorText(rc == LDAP_SUCCESS ? LDAP_CONNECT_ERROR : rc);
    serverDown(diagnostic);
  }
}

void LDAPConnection::applyTlsCheck() {
  using TlsCheck = Options::TlsCheck;
  if (options_.tlsCheck == TlsCheck::System && options_.tlsCaFile.empty()) return;
  // Options set on the handle take effect in a context of the handle's own,
  // so that no other connection of the process sees them.
  bool ok = true;
  if (options_.tlsCheck != TlsCheck::System) {
    int require = options_.tlsCheck == TlsCheck::Never ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    ok = ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) == LDAP_OPT_SUCCESS;
  }
  if (ok && !options_.tlsCaFile.empty()) {
    ok = ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, options_.tlsCaFile.c_str()) == LDAP_OPT_SUCCESS;
  } else if (ok) {
    // A handle keeps the process's TLS context but not its settings: a
    // context of its own starts from the system's configuration again.
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
      char* value = nullptr;
      if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || value == nullptr) continue;
      ok = ok && ldap_set_option(ld_, option, value) == LDAP_OPT_SUCCESS;
      ldap_memfree(value);
    }
    int minimum = 0;
    if (ok && ldap_get_option(nullptr, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) == LDAP_OPT_SUCCESS && minimum != 0)
      ok = ldap_set_option(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) == LDAP_OPT_SUCCESS;
  }
  int isServer = 0;
  if (!ok || ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &isServer) != LDAP_OPT_SUCCESS)
    serverDown("the TLS settings of the connection could not be applied");
}

LDAPConnection::Clock::time_point LDAPConnection::operationDeadline(int limitMs) {
  const auto deadline = std::min(Clock::now() + std::chrono::milliseconds(std::max(0, limitMs)), options_.deadline);
  if (limitMs <= 0 || msUntil(deadline) <= 0) fail(LDAP_TIMEOUT);
  ioDeadline_ = deadline;
  return deadline;
}

void LDAPConnection::bind(const std::string& dn, const std::string& password) {
  const BindResponse r = bindWithControls(dn, password, {});
  if (r.resultCode != LDAP_SUCCESS) fail(r.resultCode, r.diagnostic);
}

LDAPConnection::BindResponse LDAPConnection::bindWithControls(const std::string& dn, const std::string& password,
                                                              const std::vector<std::string>& controlTypes) {
  const bool kept = kept_;
  kept_ = false;
  if (kept) {
    try {
      return bindOnce(dn, password, controlTypes);
    } catch (const LDAPError& e) {
      // The server ended the kept connection while it was idle (a restart,
      // its idle limit): a new one, as the request would have made anyway.
      if (e.number() != LDAPError::fromLibrary(LDAP_SERVER_DOWN) || ld_ != nullptr) throw;
      closed_ = false;
    }
  }
  return bindOnce(dn, password, controlTypes);
}

LDAPConnection::BindResponse LDAPConnection::bindOnce(const std::string& dn, const std::string& password,
                                                      const std::vector<std::string>& controlTypes) {
  ensureOpen();
  bound_ = false;
  boundDN_.clear();
  carryDigest_.clear();
  const auto deadline = operationDeadline(options_.operationTimeoutMs);
  answered_ = false;
  const int msgid = sendBind(dn, password, controlTypes);
  const Message res(awaitBindAnswer(msgid, deadline));
  BindResponse out = readBindAnswer(res.get());
  // resultCode is 0 exactly when the server's code is.
  bound_ = out.resultCode == LDAP_SUCCESS;
  if (bound_) {
    boundDN_ = dn;
    mustBind_ = false;
    if (!carryDN_.empty() && dn == carryDN_) {
      carryDigest_ = passwordDigest(password);
      carryBoundAt_ = Clock::now();
    }
  }
  return out;
}

int LDAPConnection::sendBind(const std::string& dn, const std::string& password,
                             const std::vector<std::string>& controlTypes) {
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  std::vector<LDAPControl> controls(controlTypes.size());
  std::vector<LDAPControl*> controlList;
  for (size_t i = 0; i < controlTypes.size(); ++i) {
    controls[i].ldctl_oid = const_cast<char*>(controlTypes[i].c_str());
    controls[i].ldctl_value = berval{0, nullptr};
    controls[i].ldctl_iscritical = 0;
    controlList.push_back(&controls[i]);
  }
  // Without controls no list is built: libldap is handed null.
  if (!controlTypes.empty()) controlList.push_back(nullptr);
  int msgid = 0;
  const int rc = ldap_sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred,
                                controlTypes.empty() ? nullptr : controlList.data(), nullptr, &msgid);
  if (rc != LDAP_SUCCESS) fail(rc);
  return msgid;
}

LDAPMessage* LDAPConnection::awaitBindAnswer(int msgid, Clock::time_point deadline) {
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  LDAPMessage* raw = nullptr;
  const int rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &raw);
  Message res(raw);
  if (rc == 0) {
    ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    fail(LDAP_TIMEOUT);
  }
  if (rc < 0) fail(failedResultCode());
  return res.release();
}

LDAPConnection::BindResponse LDAPConnection::readBindAnswer(LDAPMessage* res) {
  int result = LDAP_OTHER;
  char* diag = nullptr;
  LDAPControl** answered = nullptr;
  const int rc = ldap_parse_result(ld_, res, &result, nullptr, &diag, nullptr, &answered, 0);
  BindResponse out;
  out.diagnostic = diag ? diag : "";
  if (diag) ldap_memfree(diag);
  for (LDAPControl** c = answered; c != nullptr && *c != nullptr; ++c) {
    ResponseControl rcOut;
    rcOut.type = (*c)->ldctl_oid ? (*c)->ldctl_oid : "";
    const berval& v = (*c)->ldctl_value;
    if (v.bv_val != nullptr) rcOut.value.assign(v.bv_val, v.bv_val + v.bv_len);
    out.controls.push_back(std::move(rcOut));
  }
  if (answered) ldap_controls_free(answered);
  if (rc != LDAP_SUCCESS) fail(rc);
  answered_ = true;
  out.resultCode = LDAPError::fromLibrary(result);
  out.errorText = errorText(result);
  return out;
}

std::vector<LDAPEntry> LDAPConnection::search(const std::string& base, int scope, const std::string& filter,
                                              const std::vector<std::string>& attributes, int timeLimitMs) {
  if (timeLimitMs <= 0) fail(LDAP_TIMEOUT);
  requireOwnBind();
  ensureOpen();
  const auto deadline = operationDeadline(std::min(timeLimitMs, options_.operationTimeoutMs));
  ReferralBudget budget;
  return searchUntil({base, scope, filter, attributes}, deadline, kReferralHops, budget);
}

std::vector<LDAPEntry> LDAPConnection::searchFirstPage(const std::string& base, int scope, const std::string& filter,
                                                       const std::vector<std::string>& attributes, int pageSize,
                                                       int timeLimitMs) {
  if (timeLimitMs <= 0) fail(LDAP_TIMEOUT);
  requireOwnBind();
  ensureOpen();
  const auto deadline = operationDeadline(std::min(timeLimitMs, options_.operationTimeoutMs));
  LDAPControl* page = nullptr;
  int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(std::max(1, pageSize)), nullptr, 1, &page);
  if (rc != LDAP_SUCCESS) fail(rc);
  std::unique_ptr<LDAPControl, void (*)(LDAPControl*)> pageOwner(page, ldap_control_free);
  LDAPControl* controls[] = {page, nullptr};
  const AttributeNames attrs(attributes);
  answered_ = false;
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  LDAPMessage* raw = nullptr;
  rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attrs.get(), 0,
                         controls, nullptr, &tv, 0, &raw);
  Message res(raw);
  answered_ = rc >= 0;
  if (rc != LDAP_SUCCESS) fail(rc, diagnosticMessage());
  return entriesOf(res.get());
}

std::vector<LDAPEntry> LDAPConnection::searchUntil(const SearchView& request, Clock::time_point deadline, int hops,
                                                   ReferralBudget& budget) {
  ioDeadline_ = deadline;
  answered_ = false;
  const AttributeNames attrs(request.attributes);
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  LDAPMessage* raw = nullptr;
  // The time-out is also sent as the server's own limit (whole seconds).
  int rc = ldap_search_ext_s(ld_, request.base.c_str(), request.scope, request.filter.c_str(),
                             attrs.get(), 0, nullptr, nullptr, &tv, 0, &raw);
  Message res(raw);
  // Negative codes are the client library's own: no answer came.
  answered_ = rc >= 0;
  if (rc != LDAP_SUCCESS && !(rc == LDAP_REFERRAL && options_.followReferrals && res)) fail(rc, diagnosticMessage());
  return answerOf(res.get(), rc, {}, request, deadline, hops, budget);
}

std::vector<LDAPEntry> LDAPConnection::entriesOf(LDAPMessage* chain) const {
  std::vector<LDAPEntry> out;
  const int n = ldap_count_entries(ld_, chain);
  if (n > 0) out.reserve(static_cast<size_t>(n));
  for (LDAPMessage* e = ldap_first_entry(ld_, chain); e != nullptr; e = ldap_next_entry(ld_, e)) {
    // An entry that cannot be decoded to its end keeps what came before the fault.
    decodeEntry(e, out.emplace_back());
  }
  return out;
}

bool LDAPConnection::decodeEntry(LDAPMessage* message, LDAPEntry& entry) const {
  // The values are read in place from the message (as ldapsearch reads
  // them) and copied once into storage kept from the entry before.
  BerElement* ber = nullptr;
  berval dn{};
  const int rc = ldap_get_dn_ber(ld_, message, &ber, &dn);
  std::unique_ptr<BerElement, void (*)(BerElement*)> owner(ber, [](BerElement* b) { ber_free(b, 0); });
  if (rc != LDAP_SUCCESS || ber == nullptr) return false;
  entry.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
  size_t n = 0;
  for (;;) {
    berval name{};
    BerVarray values = nullptr;
    if (ldap_get_attribute_ber(ld_, message, ber, &name, &values) != LDAP_SUCCESS) return false;
    std::unique_ptr<berval, void (*)(berval*)> valuesOwner(values, [](berval* v) { ber_memfree(v); });
    if (name.bv_val == nullptr) break;
    if (n == entry.attributes.size()) entry.attributes.emplace_back();
    auto& [attribute, texts] = entry.attributes[n++];
    attribute.assign(name.bv_val, name.bv_len);
    size_t k = 0;
    for (const berval* v = values; v != nullptr && v->bv_val != nullptr; ++v, ++k) {
      if (k == texts.size()) texts.emplace_back();
      texts[k].assign(v->bv_val, v->bv_len);
    }
    texts.resize(k);
  }
  entry.attributes.resize(n);
  return true;
}

size_t LDAPConnection::searchEach(const std::string& base, int scope, const std::string& filter,
                                  const std::vector<std::string>& attributes, int timeLimitMs, int sizeLimit,
                                  const std::function<void(const LDAPEntry&)>& onEntry) {
  if (timeLimitMs <= 0) fail(LDAP_TIMEOUT);
  requireOwnBind();
  ensureOpen();
  const auto deadline = operationDeadline(std::min(timeLimitMs, options_.operationTimeoutMs));
  sizeLimit = std::max(1, sizeLimit);
  answered_ = false;
  const AttributeNames attrs(attributes);
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  int id = -1;
  // The time-out is also sent as the server's own limit (whole seconds), the size limit likewise.
  const int rc = ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), attrs.get(), 0, nullptr, nullptr, &tv, sizeLimit, &id);
  if (rc != LDAP_SUCCESS) fail(rc, diagnosticMessage());
  return readEach(id, {base, scope, filter, attributes}, deadline, sizeLimit, onEntry);
}

struct LDAPConnection::EachState {
  int id;
  size_t limit;
  const std::function<void(const LDAPEntry&)>& onEntry;
  size_t handed = 0;
  bool finished = false;  // the server's result came: nothing left to abandon
};

size_t LDAPConnection::readEach(int id, const SearchView& request, Clock::time_point deadline, int sizeLimit,
                                const std::function<void(const LDAPEntry&)>& onEntry) {
  LDAPEntry entry;
  // What the caller's work or a bad message ends leaves the answer unread.
  EachState each{id, static_cast<size_t>(sizeLimit), onEntry};
  std::vector<std::vector<std::string>> references;
  for (;;) {
    timeval tv = toTimeval(std::max(1, msUntil(deadline)));
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &raw);
    Message message(raw);
    if (type == 0) abandonAndFail(each, LDAP_TIMEOUT, diagnosticMessage());
    if (type < 0 || !message) fail(failedResultCode(), diagnosticMessage());
    if (type == LDAP_RES_SEARCH_ENTRY) {
      if (!decodeEntry(message.get(), entry)) abandonAndFail(each, LDAP_DECODING_ERROR, "an entry cannot be decoded");
      message.reset();
      handOn(each, entry);
    } else if (type == LDAP_RES_SEARCH_REFERENCE) {
      if (options_.followReferrals && references.size() < kKeptReferences)
        references.push_back(referenceUrls(message.get()));
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      return finishEach(each, message.get(), references, request, deadline);
    }
    // Other messages (intermediate responses) carry nothing for the caller.
  }
}

void LDAPConnection::abandonEach(const EachState& each) {
  if (!each.finished) ldap_abandon_ext(ld_, each.id, nullptr, nullptr);
}

void LDAPConnection::abandonAndFail(const EachState& each, int rc, const std::string& diagnostic) {
  abandonEach(each);
  fail(rc, diagnostic);
}

void LDAPConnection::handOn(EachState& each, const LDAPEntry& entry) {
  if (each.handed >= each.limit)
    abandonAndFail(each, LDAP_SIZELIMIT_EXCEEDED, "more entries than the size limit of " + std::to_string(each.limit));
  try {
    each.onEntry(entry);
  } catch (...) {
    abandonEach(each);
    throw;
  }
  ++each.handed;
}

size_t LDAPConnection::finishEach(EachState& each, LDAPMessage* res,
                                  const std::vector<std::vector<std::string>>& references, const SearchView& request,
                                  Clock::time_point deadline) {
  int result = LDAP_OTHER;
  char* diag = nullptr;
  char** urls = nullptr;
  if (ldap_parse_result(ld_, res, &result, nullptr, &diag, &urls, nullptr, 0) != LDAP_SUCCESS)
    result = LDAP_DECODING_ERROR;
  const std::string diagnostic = diag ? diag : "";
  if (diag) ldap_memfree(diag);
  std::vector<std::string> referral = takeReferralUrls(urls);
  answered_ = each.finished = true;
  ReferralBudget budget;
  std::vector<LDAPEntry> more;
  if (result == LDAP_REFERRAL && options_.followReferrals) {
    more = followReferral(referral, request, deadline, kReferralHops, budget);
  } else if (result != LDAP_SUCCESS) {
    fail(result, diagnostic);
  } else {
    more = followReferences(references, request, deadline, kReferralHops, budget);
  }
  for (const LDAPEntry& e : more) handOn(each, e);
  return each.handed;
}

struct LDAPConnection::Collected {
  Message res;
  int rc = LDAP_SUCCESS;
  std::string diagnostic;
  bool answered = false;  // the server's answer came (rc may still be an error)
};

void LDAPConnection::collectAnswer(int id, Clock::time_point deadline, Collected& got) {
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  LDAPMessage* raw = nullptr;
  const int n = ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &raw);
  got.res.reset(raw);
  got.answered = n > 0 && got.res;
  if (n == 0) {
    got.rc = LDAP_TIMEOUT;
    got.diagnostic = diagnosticMessage();
    ldap_abandon_ext(ld_, id, nullptr, nullptr);
  } else if (!got.answered) {
    got.rc = failedResultCode();
    got.diagnostic = diagnosticMessage();
  } else {
    char* diag = nullptr;
    if (ldap_parse_result(ld_, got.res.get(), &got.rc, nullptr, &diag, nullptr, nullptr, 0) != LDAP_SUCCESS) {
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &got.rc);
      if (got.rc == LDAP_SUCCESS) got.rc = LDAP_DECODING_ERROR;
    }
    if (diag) {
      got.diagnostic = diag;
      ldap_memfree(diag);
    }
  }
}

size_t LDAPConnection::collectAll(const std::vector<int>& ids, Clock::time_point firstDeadline,
                                  const std::function<int()>& timeLimitMs, std::vector<Collected>& got) {
  for (size_t i = 0; i < ids.size(); ++i) {
    const int limit = i == 0 ? 1 : timeLimitMs();
    const auto deadline =
        i == 0 ? firstDeadline
               : std::min(Clock::now() + std::chrono::milliseconds(std::clamp(limit, 0, options_.operationTimeoutMs)),
                          options_.deadline);
    if (limit <= 0 || msUntil(deadline) <= 0) {
      got[i].rc = LDAP_TIMEOUT;
      ldap_abandon_ext(ld_, ids[i], nullptr, nullptr);
    } else {
      ioDeadline_ = deadline;
      collectAnswer(ids[i], deadline, got[i]);
    }
    const bool referral = got[i].rc == LDAP_REFERRAL && options_.followReferrals && got[i].answered;
    if (got[i].rc != LDAP_SUCCESS && !referral) {
      // An answer with an error leaves the connection's state known only
      // when nothing else is outstanding.
      if (got[i].answered && i + 1 == ids.size()) answered_ = true;
      for (size_t j = i + 1; j < ids.size(); ++j) ldap_abandon_ext(ld_, ids[j], nullptr, nullptr);
      return i;
    }
  }
  answered_ = true;
  return ids.size();
}

void LDAPConnection::searchMany(const std::vector<SearchRequest>& requests, const std::function<int()>& timeLimitMs,
                                const std::function<void(size_t)>& before,
                                const std::function<void(size_t, std::vector<LDAPEntry>)>& after) {
  if (requests.empty()) return;
  before(0);
  requireOwnBind();
  ensureOpen();
  const int firstLimit = timeLimitMs();
  if (firstLimit <= 0) fail(LDAP_TIMEOUT);
  const auto firstDeadline = operationDeadline(std::min(firstLimit, options_.operationTimeoutMs));
  answered_ = false;
  const std::vector<int> ids = sendSearches(requests);
  // Every answer first: the connection's state is known before any
  // referral is followed over other connections.
  std::vector<Collected> got(ids.size());
  const size_t failed = collectAll(ids, firstDeadline, timeLimitMs, got);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) before(i);
    Collected& c = got[i];
    if (i == failed) fail(c.rc, c.diagnostic);
    std::vector<LDAPEntry> entries = entriesOfCollected(requests[i], c, timeLimitMs);
    c.res.reset();
    after(i, std::move(entries));
  }
}

std::vector<int> LDAPConnection::sendSearches(const std::vector<SearchRequest>& requests) {
  std::vector<int> ids;
  for (const SearchRequest& r : requests) {
    const AttributeNames attrs(r.attributes);
    timeval tv = toTimeval(std::max(1, msUntil(ioDeadline_)));
    int id = -1;
    const int rc = ldap_search_ext(ld_, r.base.c_str(), r.scope, r.filter.c_str(),
                                   attrs.get(), 0, nullptr, nullptr, &tv, 0, &id);
    if (rc != LDAP_SUCCESS) {
      for (const int sent : ids) ldap_abandon_ext(ld_, sent, nullptr, nullptr);
      fail(rc, diagnosticMessage());
    }
    ids.push_back(id);
  }
  return ids;
}

std::vector<LDAPEntry> LDAPConnection::entriesOfCollected(const SearchRequest& r, Collected& c,
                                                          const std::function<int()>& timeLimitMs) {
  // Referrals are followed within the time a search of its own would get.
  Clock::time_point deadline = options_.deadline;
  const bool chase = options_.followReferrals && c.res &&
                     (c.rc == LDAP_REFERRAL || ldap_first_reference(ld_, c.res.get()) != nullptr);
  if (chase) {
    const int limit = timeLimitMs();
    if (limit <= 0) fail(LDAP_TIMEOUT);
    deadline = operationDeadline(std::min(limit, options_.operationTimeoutMs));
  }
  ReferralBudget budget;
  return answerOf(c.res.get(), c.rc, c.diagnostic, {r.base, r.scope, r.filter, r.attributes}, deadline, kReferralHops,
                  budget);
}

void LDAPConnection::modify(const std::string& dn, const std::vector<Modification>& mods, int timeLimitMs) {
  if (timeLimitMs <= 0) fail(LDAP_TIMEOUT);
  requireOwnBind();
  ensureOpen();
  const auto deadline = operationDeadline(std::min(timeLimitMs, options_.operationTimeoutMs));
  answered_ = false;
  std::vector<LDAPMod> storage(mods.size());
  std::vector<std::vector<berval>> values(mods.size());
  std::vector<std::vector<berval*>> valuePtrs(mods.size());
  std::vector<LDAPMod*> list;
  for (size_t i = 0; i < mods.size(); ++i) {
    const auto& m = mods[i];
    for (const auto& v : m.values) values[i].push_back(berval{v.size(), const_cast<char*>(v.data())});
    for (auto& b : values[i]) valuePtrs[i].push_back(&b);
    valuePtrs[i].push_back(nullptr);
    LDAPMod& lm = storage[i];
    lm.mod_op = LDAP_MOD_BVALUES |
                (m.op == ModOp::Add ? LDAP_MOD_ADD : m.op == ModOp::Delete ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE);
    lm.mod_type = const_cast<char*>(m.attribute.c_str());
    lm.mod_bvalues = valuePtrs[i].data();
    list.push_back(&lm);
  }
  list.push_back(nullptr);
  int msgid = 0;
  int rc = ldap_modify_ext(ld_, dn.c_str(), list.data(), nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) fail(rc);
  timeval tv = toTimeval(std::max(1, msUntil(deadline)));
  LDAPMessage* raw = nullptr;
  rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &raw);
  Message res(raw);
  if (rc == 0) {
    ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    fail(LDAP_TIMEOUT);
  }
  if (rc < 0) fail(LDAP_SERVER_DOWN);
  int result = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(ld_, res.get(), &result, nullptr, &diag, nullptr, nullptr, 0);
  std::string diagnostic = diag ? diag : "";
  if (diag) ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) fail(rc);
  answered_ = true;
  if (result != LDAP_SUCCESS) fail(result, diagnostic);
}

std::string LDAPConnection::escapeFilterValue(const std::string& value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string LDAPConnection::escapeDNValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const bool first = i == 0, last = i + 1 == value.size();
    if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=' ||
        (first && (c == ' ' || c == '#')) || (last && c == ' ')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 0) {
      out += "\\00";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace asx

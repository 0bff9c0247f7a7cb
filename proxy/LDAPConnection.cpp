#include "proxy/LDAPConnection.h"

#include <ldap.h>

#include <algorithm>
#include <memory>

namespace asx {

namespace {

timeval toTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

std::string errorText(int rc) {
  const char* t = ldap_err2string(rc);
  return t ? t : "LDAP error " + std::to_string(rc);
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
    : options_(options) {
  // An IPv6 literal needs brackets in the URL.
  const std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  const std::string url = std::string(ldaps ? "ldaps://" : "ldap://") + h + ":" + std::to_string(port);
  int rc = ldap_initialize(&ld_, url.c_str());
  if (rc != LDAP_SUCCESS || ld_ == nullptr) fail(rc == LDAP_SUCCESS ? LDAP_PARAM_ERROR : rc, "ldap_initialize");
  int version = LDAP_VERSION3;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld_, LDAP_OPT_REFERRALS, options_.followReferrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
  timeval net = toTimeval(std::max(1, options_.networkTimeoutMs));
  ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &net);
  timeval op = toTimeval(std::max(1, options_.operationTimeoutMs));
  ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &op);
  // The connection is ours alone: no restart of interrupted calls behind our back.
  ldap_set_option(ld_, LDAP_OPT_RESTART, LDAP_OPT_OFF);
}

LDAPConnection::~LDAPConnection() { close(); }

void LDAPConnection::close() {
  if (ld_ != nullptr) {
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }
  bound_ = false;
}

void LDAPConnection::fail(int rc, const char* what, const std::string& diagnostic) const {
  (void)what;
  throw LDAPError(LDAPError::fromLibrary(rc), errorText(rc), diagnostic);
}

int LDAPConnection::waitMs(int timeLimitMs) const { return std::min(timeLimitMs, options_.operationTimeoutMs); }

void LDAPConnection::bind(const std::string& dn, const std::string& password) {
  if (ld_ == nullptr) fail(LDAP_SERVER_DOWN, "bind");
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int msgid = 0;
  int rc = ldap_sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) fail(rc, "bind");
  timeval tv = toTimeval(std::max(1, options_.operationTimeoutMs));
  LDAPMessage* raw = nullptr;
  rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &raw);
  Message res(raw);
  if (rc == 0) {
    ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    fail(LDAP_TIMEOUT, "bind");
  }
  if (rc < 0) {
    int err = LDAP_SERVER_DOWN;
    ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &err);
    fail(err, "bind");
  }
  int result = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(ld_, res.get(), &result, nullptr, &diag, nullptr, nullptr, 0);
  std::string diagnostic = diag ? diag : "";
  if (diag) ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) fail(rc, "bind");
  if (result != LDAP_SUCCESS) fail(result, "bind", diagnostic);
  bound_ = true;
}

std::vector<LDAPEntry> LDAPConnection::search(const std::string& base, int scope, const std::string& filter,
                                              const std::vector<std::string>& attributes, int timeLimitMs) {
  if (ld_ == nullptr) fail(LDAP_SERVER_DOWN, "search");
  const int limit = waitMs(timeLimitMs);
  if (limit <= 0) fail(LDAP_TIMEOUT, "search");
  std::vector<char*> attrs;
  for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval tv = toTimeval(limit);
  LDAPMessage* raw = nullptr;
  // The time-out is also sent as the server's own limit (whole seconds).
  int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : attrs.data(), 0,
                             nullptr, nullptr, &tv, 0, &raw);
  Message res(raw);
  if (rc != LDAP_SUCCESS) {
    std::string diagnostic;
    char* diag = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
      diagnostic = diag;
      ldap_memfree(diag);
    }
    fail(rc, "search", diagnostic);
  }
  std::vector<LDAPEntry> out;
  for (LDAPMessage* e = ldap_first_entry(ld_, res.get()); e != nullptr; e = ldap_next_entry(ld_, e)) {
    LDAPEntry entry;
    if (char* dn = ldap_get_dn(ld_, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(ld_, e, a)) {
        for (int i = 0; vals[i] != nullptr; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      entry.attributes.emplace_back(a, std::move(values));
      ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

void LDAPConnection::modify(const std::string& dn, const std::vector<Modification>& mods, int timeLimitMs) {
  if (ld_ == nullptr) fail(LDAP_SERVER_DOWN, "modify");
  const int limit = waitMs(timeLimitMs);
  if (limit <= 0) fail(LDAP_TIMEOUT, "modify");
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
  if (rc != LDAP_SUCCESS) fail(rc, "modify");
  timeval tv = toTimeval(limit);
  LDAPMessage* raw = nullptr;
  rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &raw);
  Message res(raw);
  if (rc == 0) {
    ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    fail(LDAP_TIMEOUT, "modify");
  }
  if (rc < 0) fail(LDAP_SERVER_DOWN, "modify");
  int result = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(ld_, res.get(), &result, nullptr, &diag, nullptr, nullptr, 0);
  std::string diagnostic = diag ? diag : "";
  if (diag) ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) fail(rc, "modify");
  if (result != LDAP_SUCCESS) fail(result, "modify", diagnostic);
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

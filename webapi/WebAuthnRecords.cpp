#include "webapi/WebAuthnRecords.h"

#include <boost/container_hash/hash.hpp>
#include <boost/mp11.hpp>

namespace asx::webapi {

namespace {

void appendValue(std::string& out, const NullableText& v) {
  if (v) out += *v;
}
template <class R>
void appendValue(std::string& out, const std::optional<R>& v) {
  if (v) out += v->toString();
}

// "Type { A = a, B = b }": a null member shows its label and nothing after it.
template <class R>
std::string textForm(const R& r, const char* typeName) {
  std::string out = std::string(typeName) + " { ";
  bool first = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto d) {
    if (!first) out += ", ";
    first = false;
    out += d.name;
    out += " = ";
    appendValue(out, r.*d.pointer);
  });
  return out + " }";
}

size_t memberHash(const NullableText& v) { return std::hash<NullableText>{}(v); }
template <class R>
size_t memberHash(const std::optional<R>& v) {
  return v ? hashValue(*v) : 0;
}

template <class R>
size_t combinedHash(const R& r) {
  size_t seed = 0;
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>(
      [&](auto d) { boost::hash_combine(seed, memberHash(r.*d.pointer)); });
  return seed;
}

}  // namespace

std::string AuthenticatorAttestationResponse::toString() const {
  return textForm(*this, "AuthenticatorAttestationResponse");
}
std::string AuthenticatorAssertionResponse::toString() const { return textForm(*this, "AuthenticatorAssertionResponse"); }
std::string PublicKeyCredentialData::toString() const { return textForm(*this, "PublicKeyCredentialData"); }

size_t hashValue(const AuthenticatorAttestationResponse& r) { return combinedHash(r); }
size_t hashValue(const AuthenticatorAssertionResponse& r) { return combinedHash(r); }
size_t hashValue(const PublicKeyCredentialData& r) { return combinedHash(r); }

}  // namespace asx::webapi

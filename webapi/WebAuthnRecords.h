#pragma once
// The WebAuthn records in which a browser returns its FIDO2 answer. They are
// values: built from their members in declaration order, equal when every
// member is equal (texts by exact characters, null only equal to null), with
// a hash that agrees with equality and a text form for logs. The JSON reader
// builds them as their constructor would, every member the body lacks null.
#include <cstddef>
#include <functional>
#include <string>

#include "webapi/GenericResponse.h"

namespace asx::webapi {

// Answer to a registration; nothing reads it.
struct AuthenticatorAttestationResponse {
  NullableText ClientDataJSON;
  NullableText AttestationObject;

  explicit AuthenticatorAttestationResponse(NullableText clientDataJSON = std::nullopt,
                                            NullableText attestationObject = std::nullopt)
      : ClientDataJSON(std::move(clientDataJSON)), AttestationObject(std::move(attestationObject)) {}
  friend bool operator==(const AuthenticatorAttestationResponse&, const AuthenticatorAttestationResponse&) = default;
  // "AuthenticatorAttestationResponse { ClientDataJSON = ..., AttestationObject = ... }"
  std::string toString() const;
};
BOOST_DESCRIBE_STRUCT(AuthenticatorAttestationResponse, (), (ClientDataJSON, AttestationObject))

// Answer to an authentication: Base64URL texts; UserHandle may be null.
struct AuthenticatorAssertionResponse {
  NullableText ClientDataJSON;
  NullableText AuthenticatorData;
  NullableText Signature;
  NullableText UserHandle;

  explicit AuthenticatorAssertionResponse(NullableText clientDataJSON = std::nullopt,
                                          NullableText authenticatorData = std::nullopt,
                                          NullableText signature = std::nullopt,
                                          NullableText userHandle = std::nullopt)
      : ClientDataJSON(std::move(clientDataJSON)),
        AuthenticatorData(std::move(authenticatorData)),
        Signature(std::move(signature)),
        UserHandle(std::move(userHandle)) {}
  friend bool operator==(const AuthenticatorAssertionResponse&, const AuthenticatorAssertionResponse&) = default;
  std::string toString() const;
};
BOOST_DESCRIBE_STRUCT(AuthenticatorAssertionResponse, (), (ClientDataJSON, AuthenticatorData, Signature, UserHandle))

// The credential object as the browser reports it.
struct PublicKeyCredentialData {
  NullableText Id;
  NullableText RawId;
  NullableText Type;
  std::optional<AuthenticatorAttestationResponse> Response;
  std::optional<AuthenticatorAssertionResponse> AssertionResponse;  // the one member the portal reads

  explicit PublicKeyCredentialData(NullableText id = std::nullopt, NullableText rawId = std::nullopt,
                                   NullableText type = std::nullopt,
                                   std::optional<AuthenticatorAttestationResponse> response = std::nullopt,
                                   std::optional<AuthenticatorAssertionResponse> assertionResponse = std::nullopt)
      : Id(std::move(id)),
        RawId(std::move(rawId)),
        Type(std::move(type)),
        Response(std::move(response)),
        AssertionResponse(std::move(assertionResponse)) {}
  friend bool operator==(const PublicKeyCredentialData&, const PublicKeyCredentialData&) = default;
  std::string toString() const;
};
BOOST_DESCRIBE_STRUCT(PublicKeyCredentialData, (), (Id, RawId, Type, Response, AssertionResponse))

// Hash of all members, in declaration order.
size_t hashValue(const AuthenticatorAttestationResponse& r);
size_t hashValue(const AuthenticatorAssertionResponse& r);
size_t hashValue(const PublicKeyCredentialData& r);

}  // namespace asx::webapi

template <>
struct std::hash<asx::webapi::AuthenticatorAttestationResponse> {
  size_t operator()(const asx::webapi::AuthenticatorAttestationResponse& r) const { return asx::webapi::hashValue(r); }
};
template <>
struct std::hash<asx::webapi::AuthenticatorAssertionResponse> {
  size_t operator()(const asx::webapi::AuthenticatorAssertionResponse& r) const { return asx::webapi::hashValue(r); }
};
template <>
struct std::hash<asx::webapi::PublicKeyCredentialData> {
  size_t operator()(const asx::webapi::PublicKeyCredentialData& r) const { return asx::webapi::hashValue(r); }
};

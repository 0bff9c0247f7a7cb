#pragma once
// Bodies of the enrolment portal: the sign-in with its OTP, QOTP and FIDO2
// second phases and the records nested in its answer, and the OTP enrolment.
#include <cstdint>

#include "webapi/Fido2AuthChallenge.h"
#include "webapi/GenericResponse.h"
#include "webapi/WebAuthnRecords.h"

namespace asx::webapi {

struct EnrollSignInRequest {
  NullableText user;
  NullableText password;
  List<std::string> variables;  // name=value texts, sent after "OTP_NOTIFICATION=1"
};
BOOST_DESCRIBE_STRUCT(EnrollSignInRequest, (), (user, password, variables))

// After an answer "APX_AUTH_OTP_NOTIFICATION".
struct EnrollSignInRequestOTPPhase2 {
  NullableText sessionID;
  NullableText otp;
};
BOOST_DESCRIBE_STRUCT(EnrollSignInRequestOTPPhase2, (), (sessionID, otp))

// After an answer "APX_AUTH_QOTP_REQ".
struct EnrollSignInRequestQOTPPhase2 {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(EnrollSignInRequestQOTPPhase2, (), (sessionID))

// After an answer "APX_AUTH_FIDO2_REQ".
struct EnrollSignInRequestFIDO2Phase2 {
  NullableText sessionID;
  std::optional<PublicKeyCredentialData> fido2Assert;
};
BOOST_DESCRIBE_STRUCT(EnrollSignInRequestFIDO2Phase2, (), (sessionID, fido2Assert))

// One per-domain result of the gateway service's answer.
struct SyncDomain {
  NullableText domainName;
  NullableText agentName;
  int32_t responseCode = 0;
  int32_t actionCode = 0;
};
BOOST_DESCRIBE_STRUCT(SyncDomain, (), (domainName, agentName, responseCode, actionCode))

// The user fields of the gateway service's answer, copied one to one.
struct UserData {
  NullableText username;
  NullableText uid;
  NullableText authUsername;
  NullableText authDomain;
  NullableText profilePath;
  NullableText homeDirPath;
  NullableText homeDirDrive;
  NullableText surname;
  NullableText givenName;
  List<std::string> groups;
  List<std::string> syncAttributes;  // name=value texts
};
BOOST_DESCRIBE_STRUCT(UserData, (),
                      (username, uid, authUsername, authDomain, profilePath, homeDirPath, homeDirDrive, surname,
                       givenName, groups, syncAttributes))

// The answer of all four sign-in routes; which members carry information
// depends on the result.
struct EnrollSignInResponse : GenericResponse {
  NullableText sessionID;
  NullableText currentEnrolledType;
  NullableText enrollType;
  int32_t enrollRequired = 0;
  int32_t updateRequired = 0;
  NullableText issuer;
  int32_t qotpTimeout = 0;
  int32_t otpTimeout = 0;
  List<SyncDomain> syncDomains;
  std::optional<UserData> userData;
  std::optional<Fido2AuthChallenge> fido2AuthChallenge;
  EnrollSignInResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(EnrollSignInResponse, (GenericResponse),
                      (sessionID, currentEnrolledType, enrollType, enrollRequired, updateRequired, issuer,
                       qotpTimeout, otpTimeout, syncDomains, userData, fido2AuthChallenge))

struct EnrollOTPPrepareRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(EnrollOTPPrepareRequest, (), (sessionID))

struct EnrollOTPPrepareResponse : GenericResponse {
  NullableText qrCode;  // standard Base64 of the BMP picture of the QR code
  EnrollOTPPrepareResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(EnrollOTPPrepareResponse, (GenericResponse), (qrCode))

struct EnrollOTPRequest {
  NullableText sessionID;
  NullableText otp;
};
BOOST_DESCRIBE_STRUCT(EnrollOTPRequest, (), (sessionID, otp))

// Answer of the OTP enrolment and of its QOTP second phase.
struct EnrollOTPResponse : GenericResponse {
  EnrollOTPResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(EnrollOTPResponse, (GenericResponse), ())

struct EnrollQOTPPhase2Request {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(EnrollQOTPPhase2Request, (), (sessionID))

struct EnrollLogoffRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(EnrollLogoffRequest, (), (sessionID))

}  // namespace asx::webapi

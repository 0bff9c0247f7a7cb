#pragma once
// Configuration bodies: the configuration tree as ConfigObject nodes with
// their ConfigAttribute entries, the answer that carries it, the requests that
// write it back, make a template node, reset it and store a wizard state, and
// the pairing with the cloud authenticator service.
#include <cstdint>

#include "webapi/GenericResponse.h"
#include "webapi/SignInMessages.h"
#include "webapi/WizardMessages.h"

namespace asx::webapi {

// One entry of a node. The three value members hold any JSON value: what a
// request carried is kept whole and uninterpreted; the console reads it by
// the JSON kind of origValue.
struct ConfigAttribute {
  NullableText name;
  json::Value value;
  json::Value defaultValue;
  json::Value origValue;
  bool setInConfig = false;
};
BOOST_DESCRIBE_STRUCT(ConfigAttribute, (), (name, value, defaultValue, origValue, setInConfig))

// One node of the configuration tree; children and entries keep the order in
// which they were added or read, keyed by name unchanged in both modes.
struct ConfigObject {
  NullableText name;
  json::Value value;
  json::Value defaultValue;
  json::Value origValue;
  bool setInConfig = false;
  Dictionary<ConfigObject> childs;
  Dictionary<ConfigAttribute> values;
  List<ConfigObject> childsToRemove;  // answers leave it null
};
BOOST_DESCRIBE_STRUCT(ConfigObject, (),
                      (name, value, defaultValue, origValue, setInConfig, childs, values, childsToRemove))

struct GetConfigRequest {
  NullableText sessionID;
  bool includeQOTPWebServiceStatus = false;
  NullableText clientBuildDate;
  uint32_t clientBuildNumber = 0;
};
BOOST_DESCRIBE_STRUCT(GetConfigRequest, (), (sessionID, includeQOTPWebServiceStatus, clientBuildDate, clientBuildNumber))

// One number per setup wizard: 1 completed, 0 not.
struct WizardStatus {
  int32_t authWizard = 0;
  int32_t authTest = 0;
  int32_t mfaWizard = 0;
  int32_t mfaAssignment = 0;
  int32_t mfaEnrollment = 0;
};
BOOST_DESCRIBE_STRUCT(WizardStatus, (), (authWizard, authTest, mfaWizard, mfaAssignment, mfaEnrollment))

struct GetConfigResponse : GenericResponse {
  using QOTPStatus = webapi::QOTPStatus;

  std::optional<ConfigObject> co;
  Dictionary<std::string> helpTexts;
  std::optional<ServiceStatus> serviceStatus;
  int32_t qotpStatus = 0;  // a plain number here; 0 in every answer
  std::optional<DomainInfo> domainInfo;
  std::optional<WizardStatus> wizardStatus;
  GetConfigResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetConfigResponse, (GenericResponse),
                      (co, helpTexts, serviceStatus, qotpStatus, domainInfo, wizardStatus))

struct SetWizardStatusRequest {
  NullableText sessionID;
  NullableText wizardName;
  int32_t status = 0;
};
BOOST_DESCRIBE_STRUCT(SetWizardStatusRequest, (), (sessionID, wizardName, status))

struct ApplyConfigRequest {
  NullableText sessionID;
  std::optional<ConfigObject> co;
  int32_t writeType = 0;  // 1 changed or set entries, 2 changed entries, else all
};
BOOST_DESCRIBE_STRUCT(ApplyConfigRequest, (), (sessionID, co, writeType))

struct ApplyConfigResponse : GenericResponse {
  NullableText configChanges;
  ApplyConfigResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(ApplyConfigResponse, (GenericResponse), (configChanges))

struct ConfigNewObjectRequest {
  NullableText sessionID;
  int32_t newObjectType = 0;  // 1 to 5
  NullableText newObjectData;
};
BOOST_DESCRIBE_STRUCT(ConfigNewObjectRequest, (), (sessionID, newObjectType, newObjectData))

struct ConfigNewObjectResponse : GenericResponse {
  NullableText newObject;  // a ConfigObject as JSON text in declared-name mode
  ConfigNewObjectResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(ConfigNewObjectResponse, (GenericResponse), (newObject))

struct ResetConfigRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(ResetConfigRequest, (), (sessionID))

// What to do with the installation's key before pairing (declared inside
// RegisterQOTPRequest as well); travels as its number.
enum class QOTPReinit : int32_t {
  Reinit = 1,
  ReinitKeyKeep = 2,
  ReinitKeyOverwrite = 3,
};

struct RegisterQOTPRequest {
  using QOTPReinit = webapi::QOTPReinit;

  NullableText sessionID;
  QOTPReinit qotpReinit{};  // 0, no named value, until a body sets it
};
BOOST_DESCRIBE_STRUCT(RegisterQOTPRequest, (), (sessionID, qotpReinit))

struct RegisterQOTPResponse : GenericResponse {
  std::optional<ServiceStatusEntry> qotpWebService;
};
BOOST_DESCRIBE_STRUCT(RegisterQOTPResponse, (GenericResponse), (qotpWebService))

}  // namespace asx::webapi

#pragma once
// The JSON contract of the web API: every request, answer and nested record,
// and the member kinds they use, each with its mapping in the two naming modes
// of common/JsonMapping.h:
//   json::Naming::Http      request bodies and answers of "/mgmt/" and "/enroll/"
//   json::Naming::Declared  the context's own options, for texts the console
//                           writes for itself (notification file, log-update
//                           push, a configuration object passed as text)
// A type outside the lists below is not covered: the typed calls do not
// compile for it and GetTypeInfo answers nullptr.
//
// Reading a text that does not fit its type as a whole (not JSON, nesting
// deeper than json::kMaxDepth, a value of the wrong kind, a number out of
// range, null for a record) throws FormatError naming the member path; no
// partly read object is ever handed out.
#include <boost/mp11.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "common/util/Error.h"
#include "common/json/JsonMapping.h"
#include "webapi/ConfigMessages.h"
#include "webapi/EnrollMessages.h"
#include "webapi/GenericResponse.h"
#include "webapi/MonitorMessages.h"
#include "webapi/SignInMessages.h"
#include "webapi/UserGroupMessages.h"
#include "webapi/WizardMessages.h"

namespace asx::webapi {

// The records the context covers, by their names.
#define ASX_TALVEX_JSON_RECORDS(X)                                                                                 \
  X(GenericResponse)                                                                                              \
  X(RESULT)                                                                                                       \
  X(GetSignInOptionsRequest)                                                                                      \
  X(GetSignInOptionsResponse)                                                                                     \
  X(SignInRequest)                                                                                                \
  X(MgmtSignInResponse)                                                                                           \
  X(LogoffRequest)                                                                                                \
  X(ServiceStatus)                                                                                                \
  X(ServiceStatusEntry)                                                                                           \
  X(GetServiceStatusRequest)                                                                                      \
  X(GetServiceStatusResponse)                                                                                     \
  X(GetProductInstalledStatusRequest)                                                                             \
  X(GetProductInstalledStatusResponse)                                                                            \
  X(ListUsersRequest)                                                                                             \
  X(ListUsersResponse)                                                                                            \
  X(UMUser2)                                                                                                      \
  X(ListGroupsRequest)                                                                                            \
  X(ListGroupsResponse)                                                                                           \
  X(UMGroup2)                                                                                                     \
  X(SetAccountManagementConfigRequest)                                                                            \
  X(AssignManagementGroupRequest)                                                                                 \
  X(RemoveManagementGroupRequest)                                                                                 \
  X(RemoveMFAEnrollmentRequest)                                                                                   \
  X(RemoveASPEnrollmentRequest)                                                                                   \
  X(UpdateGroupMembersRequest)                                                                                    \
  X(ApplyConfigRequest)                                                                                           \
  X(ApplyConfigResponse)                                                                                          \
  X(ConfigAttribute)                                                                                              \
  X(ConfigNewObjectRequest)                                                                                       \
  X(ConfigNewObjectResponse)                                                                                      \
  X(ConfigObject)                                                                                                 \
  X(GetConfigRequest)                                                                                             \
  X(GetConfigResponse)                                                                                            \
  X(RegisterQOTPRequest)                                                                                          \
  X(RegisterQOTPResponse)                                                                                         \
  X(ResetConfigRequest)                                                                                           \
  X(SetWizardStatusRequest)                                                                                       \
  X(WizardStatus)                                                                                                 \
  X(AuthenticatorAssertionResponse)                                                                               \
  X(AuthenticatorAttestationResponse)                                                                             \
  X(EnrollQOTPPhase2Request)                                                                                      \
  X(EnrollLogoffRequest)                                                                                          \
  X(EnrollOTPPrepareRequest)                                                                                      \
  X(EnrollOTPPrepareResponse)                                                                                     \
  X(EnrollOTPRequest)                                                                                             \
  X(EnrollOTPResponse)                                                                                            \
  X(EnrollSignInRequest)                                                                                          \
  X(EnrollSignInRequestQOTPPhase2)                                                                                \
  X(EnrollSignInRequestFIDO2Phase2)                                                                               \
  X(EnrollSignInRequestOTPPhase2)                                                                                 \
  X(EnrollSignInResponse)                                                                                         \
  X(Fido2AuthChallenge)                                                                                           \
  X(PublicKeyCredentialData)                                                                                      \
  X(SyncDomain)                                                                                                   \
  X(UserData)                                                                                                     \
  X(DailyStat)                                                                                                    \
  X(GetLogRequest)                                                                                                \
  X(GetLogResponse)                                                                                               \
  X(GetNotificationsRequest)                                                                                      \
  X(GetNotificationsResponse)                                                                                     \
  X(GetReportDataRequest)                                                                                         \
  X(GetReportDataResponse)                                                                                        \
  X(GetUpdateInfoRequest)                                                                                         \
  X(GetUpdateInfoResponse)                                                                                        \
  X(LogUpdateMessage)                                                                                             \
  X(NotificationMessage)                                                                                          \
  X(NotificationMessages)                                                                                         \
  X(SetNotificationsInfoRequest)                                                                                  \
  X(SetUpdateInfoRequest)                                                                                         \
  X(StartLogWatchRequest)                                                                                         \
  X(StopLogWatchRequest)                                                                                          \
  X(TimimgStat)                                                                                                   \
  X(AuthWizardLdapConfig)                                                                                         \
  X(AuthWizardLdapSchema)                                                                                         \
  X(AuthWizardSelectMethodRequest)                                                                                \
  X(AuthWizardSelectMethodResponse)                                                                               \
  X(AuthWizardTestConnectionRequest)                                                                              \
  X(AuthWizardTestConnectionResponse)                                                                             \
  X(AuthWizardTestLoginRequest)                                                                                   \
  X(AuthWizardTestLoginResponse)                                                                                  \
  X(AuthWizardUserAttributes)                                                                                     \
  X(AuthWizardVerifySystemUserRequest)                                                                            \
  X(AuthWizardVerifySystemUserResponse)                                                                           \
  X(AuthWizardVerifyUserDnSuffixRequest)                                                                          \
  X(AuthWizardVerifyUserDnSuffixResponse)                                                                         \
  X(DomainInfo)                                                                                                   \
  X(MFAWizardConfigureDirectoryRequest)                                                                           \
  X(MFAWizardConfigureDirectoryResponse)                                                                          \
  X(MFAWizardDirectoryConfig)                                                                                     \
  X(MFAWizardPermissionTestRequest)                                                                               \
  X(MFAWizardPermissionTestResponse)                                                                              \
  X(MFAWizardSelectModeRequest)                                                                                   \
  X(MFAWizardSelectModeResponse)

// The enumerations, collections and values that members use, by name and
// type. A list and an array of one kind are the same type here.
#define ASX_TALVEX_JSON_KINDS(X)                                  \
  X(QOTPStatus, QOTPStatus)                                       \
  X(QOTPReinit, QOTPReinit)                                       \
  X(DictionaryStringConfigAttribute, Dictionary<ConfigAttribute>) \
  X(DictionaryStringConfigObject, Dictionary<ConfigObject>)       \
  X(DictionaryStringString, Dictionary<std::string>)              \
  X(ListConfigObject, List<ConfigObject>)                         \
  X(ListDailyStat, List<DailyStat>)                               \
  X(ListNotificationMessage, std::vector<NotificationMessage>)    \
  X(ListTimimgStat, List<TimimgStat>)                             \
  X(ListUMGroup2, List<UMGroup2>)                                 \
  X(ListUMUser2, List<UMUser2>)                                   \
  X(ListString, List<std::string>)                                \
  X(ArraySyncDomain, List<SyncDomain>)                            \
  X(ArrayByte, std::optional<std::vector<uint8_t>>)               \
  X(Boolean, bool)                                                \
  X(NullableBoolean, std::optional<bool>)                         \
  X(DateTime, DateTime)                                           \
  X(NullableDateTime, std::optional<DateTime>)                    \
  X(Int32, int32_t)                                               \
  X(UInt32, uint32_t)                                             \
  X(String, NullableText)                                         \
  X(JsonValue, json::Value)

// Every covered type, records first.
#define ASX_TALVEX_TYPE_ENTRY(Name) , Name
#define ASX_TALVEX_KIND_ENTRY(Name, Type) , Type
using TalvexJsonTypes = boost::mp11::mp_rest<boost::mp11::mp_list<
    void ASX_TALVEX_JSON_RECORDS(ASX_TALVEX_TYPE_ENTRY) ASX_TALVEX_JSON_KINDS(ASX_TALVEX_KIND_ENTRY)>>;
#undef ASX_TALVEX_TYPE_ENTRY
#undef ASX_TALVEX_KIND_ENTRY

template <class T>
constexpr bool kIsTalvexJsonType = boost::mp11::mp_contains<TalvexJsonTypes, T>::value;

// The contract's name of a covered type.
template <class T>
struct TalvexJsonTypeName;
#define ASX_TALVEX_RECORD_NAME(Name)             \
  template <>                                    \
  struct TalvexJsonTypeName<Name> {              \
    static constexpr std::string_view value = #Name; \
  };
#define ASX_TALVEX_KIND_NAME(Name, Type)         \
  template <>                                    \
  struct TalvexJsonTypeName<Type> {              \
    static constexpr std::string_view value = #Name; \
  };
ASX_TALVEX_JSON_RECORDS(ASX_TALVEX_RECORD_NAME)
ASX_TALVEX_JSON_KINDS(ASX_TALVEX_KIND_NAME)
#undef ASX_TALVEX_RECORD_NAME
#undef ASX_TALVEX_KIND_NAME

// The mapping of one covered type under one naming mode, for callers that
// know the type only at run time.
class JsonTypeInfoBase {
 public:
  virtual ~JsonTypeInfoBase() = default;
  std::string_view name() const { return name_; }
  std::type_index type() const { return type_; }
  json::Naming options() const { return options_; }
  // object points to an object of exactly this type (for a polymorphic one,
  // what dynamic_cast<const void*> gives).
  virtual json::Value toJsonErased(const void* object) const = 0;
  virtual std::string writeErased(const void* object) const = 0;

 protected:
  JsonTypeInfoBase(std::string_view name, std::type_index type, json::Naming options)
      : name_(name), type_(type), options_(options) {}

 private:
  std::string_view name_;
  std::type_index type_;
  json::Naming options_;
};

template <class T>
class JsonTypeInfo final : public JsonTypeInfoBase {
 public:
  JsonTypeInfo(std::string_view name, json::Naming options) : JsonTypeInfoBase(name, typeid(T), options) {}

  json::Value toJson(const T& value) const { return json::toJson(value, options()); }
  std::string write(const T& value) const { return json::write(value, options()); }
  // Throws FormatError; a record is never read from null.
  T fromJson(const json::Value& v) const {
    if constexpr (json::detail::kIsDescribed<T>) {
      if (v.is_null()) throw FormatError("JSON: expected an object, got null");
    }
    T out{};
    json::fromJson(v, out, options());
    return out;
  }
  T read(std::string_view text) const { return fromJson(json::parse(text)); }

  json::Value toJsonErased(const void* object) const override { return toJson(*static_cast<const T*>(object)); }
  std::string writeErased(const void* object) const override { return write(*static_cast<const T*>(object)); }
};

class TalvexJsonSerializerContext {
 public:
  // The shared instance; its own options are declared-name mode.
  static const TalvexJsonSerializerContext& Default();
  json::Naming GeneratedSerializerOptions() const { return json::Naming::Declared; }

  // Type resolution: the mapping of a covered type under options, made once
  // and kept; nullptr for a type the context does not cover.
  const JsonTypeInfoBase* GetTypeInfo(std::type_index type, json::Naming options) const;
  const JsonTypeInfoBase* GetTypeInfo(std::type_index type) const {
    return GetTypeInfo(type, GeneratedSerializerOptions());
  }

  // The mapping of a covered type under options, made once and kept.
  template <class T>
  static const JsonTypeInfo<T>& typeInfo(json::Naming options) {
    static_assert(kIsTalvexJsonType<T>, "type not covered by the web API contract");
    static const JsonTypeInfo<T> declared(TalvexJsonTypeName<T>::value, json::Naming::Declared);
    static const JsonTypeInfo<T> http(TalvexJsonTypeName<T>::value, json::Naming::Http);
    return options == json::Naming::Http ? http : declared;
  }

  // One accessor per covered type: its mapping under the context's own options.
#define ASX_TALVEX_RECORD_ACCESSOR(Name) \
  static const JsonTypeInfo<Name>& get_##Name() { return typeInfo<Name>(json::Naming::Declared); }
#define ASX_TALVEX_KIND_ACCESSOR(Name, Type) \
  static const JsonTypeInfo<Type>& get_##Name() { return typeInfo<Type>(json::Naming::Declared); }
  ASX_TALVEX_JSON_RECORDS(ASX_TALVEX_RECORD_ACCESSOR)
  ASX_TALVEX_JSON_KINDS(ASX_TALVEX_KIND_ACCESSOR)
#undef ASX_TALVEX_RECORD_ACCESSOR
#undef ASX_TALVEX_KIND_ACCESSOR

  // A request body or any covered value from JSON text.
  template <class T>
  static T read(std::string_view text, json::Naming options) {
    return typeInfo<T>(options).read(text);
  }

  // Writes a value; an answer (anything derived from GenericResponse) by the
  // type it was made as, not by T.
  template <class T>
  static std::string write(const T& value, json::Naming options) {
    if constexpr (std::is_base_of_v<GenericResponse, T>) {
      return writeAnswer(value, options);
    } else {
      return typeInfo<T>(options).write(value);
    }
  }
  // Throws Error when the answer's own type is not covered.
  static std::string writeAnswer(const GenericResponse& answer, json::Naming options);

 private:
  TalvexJsonSerializerContext() = default;
};

}  // namespace asx::webapi

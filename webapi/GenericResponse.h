#pragma once
// The common answer of the web API, the result codes it carries, and the
// member kinds that every record of the API is made of.
//
// Records are plain structs described with Boost.Describe; the JSON mapping of
// common/JsonMapping.h reads and writes them. Every text, list, dictionary and
// nested record may be null, and null is kept apart from "" and from []:
//   NullableText            text or null
//   List<T>                 list or array of T, or null; elements may be null
//   Dictionary<T>           text keys to T in insertion order, or null
//   std::optional<Record>   nested record, or null
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/JsonMapping.h"
#include "common/json/OrderedMap.h"

namespace asx::webapi {

using NullableText = std::optional<std::string>;
template <class T>
using List = std::optional<std::vector<std::optional<T>>>;
template <class T>
using Dictionary = std::optional<OrderedMap<std::optional<T>>>;

// Holder of the result codes; it has no members of its own and is written {}.
struct RESULT {
  static constexpr std::string_view SUCCESS = "SUCCESS";
  static constexpr std::string_view ERROR = "ERROR";
  static constexpr std::string_view LDAP_ERROR = "LDAP_ERROR";
  static constexpr std::string_view SESSIONID = "SESSIONID";
  static constexpr std::string_view APX_COMM = "APX_COMM";
  static constexpr std::string_view APX = "APX";
  static constexpr std::string_view APX_AUTH = "APX_AUTH";
  static constexpr std::string_view APX_AUTH_QOTP_REQ = "APX_AUTH_QOTP_REQ";
  static constexpr std::string_view APX_AUTH_FIDO2_REQ = "APX_AUTH_FIDO2_REQ";
  static constexpr std::string_view APX_AUTH_OTP_NOTIFICATION = "APX_AUTH_OTP_NOTIFICATION";
};
BOOST_DESCRIBE_STRUCT(RESULT, (), ())

// Base of every answer. It is polymorphic so that an answer is written by the
// type it was made as, whatever type the route declares for it.
struct GenericResponse {
  NullableText result = std::string(RESULT::ERROR);
  NullableText errorMessage = std::string();

  GenericResponse() = default;
  GenericResponse(const GenericResponse&) = default;
  GenericResponse(GenericResponse&&) = default;
  GenericResponse& operator=(const GenericResponse&) = default;
  GenericResponse& operator=(GenericResponse&&) = default;
  virtual ~GenericResponse() = default;

  // result "SUCCESS", errorMessage "".
  static GenericResponse success();
  // result "ERROR", errorMessage the message as given (null stays null).
  static GenericResponse error(NullableText message);

 protected:
  // For answers whose construction sets another result (all set "SUCCESS").
  explicit GenericResponse(std::string_view initialResult) : result(std::string(initialResult)) {}
};
BOOST_DESCRIBE_STRUCT(GenericResponse, (), (result, errorMessage))

}  // namespace asx::webapi

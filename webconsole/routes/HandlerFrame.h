#pragma once
// The frame around every API call: the request dump, the result dump (both
// one line per top-level member, secrets as "???"), and the base address of
// the latest request.
#include <httplib.h>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "common/log/Log.h"
#include "webapi/TalvexJsonSerializerContext.h"

namespace asx {

class HandlerFrame {
 public:
  // True for members whose values are never logged: passwords, one-time
  // codes, keys, session IDs, QR codes, WebAuthn credential parts and
  // configuration texts that may hold any of these.
  static bool isSecretMember(std::string_view name);

  // "scheme://host" of a request, or none when its Host header is not a plain host[:port].
  static std::optional<std::string> baseUrlOf(const httplib::Request& req);

  // "name=value" lines of a record's members, own first, then its bases'.
  template <class T>
  static std::vector<std::string> memberLines(const T& object, bool skipResult = false);
  // The lines of an answer by the type it was made as.
  static std::vector<std::string> answerLines(const webapi::GenericResponse& answer);

  // "> Request for '<path>', ContentType: <type>, ContentLength: <n>" and the member lines.
  template <class T>
  static void dumpRequest(const LogDispatcher& log, const httplib::Request& req, const T& request) {
    if (!log.admits(7)) return;
    ASX_LOG(log, 7, requestLine(req));
    for (const auto& l : memberLines(request)) ASX_LOG(log, 7, l);
  }
  // "< Result: <result>, errorMessage: '<text>'" and the other member lines.
  static void dumpResult(const LogDispatcher& log, const webapi::GenericResponse& answer);

  static std::string requestLine(const httplib::Request& req);

 private:
  template <class V>
  static std::string valueText(const V& v);
  template <class V>
  static std::string typeLabel();
  template <class T>
  static void appendMembers(const T& object, bool skipResult, std::vector<std::string>& out);
};

template <class V>
std::string HandlerFrame::typeLabel() {
  using namespace webapi;
  if constexpr (json::detail::IsOptional<V>::value) {
    return typeLabel<typename V::value_type>();
  } else if constexpr (json::detail::IsVector<V>::value) {
    return "List<" + typeLabel<typename V::value_type>() + ">";
  } else if constexpr (json::detail::IsOrderedMap<V>::value || json::detail::IsStringMap<V>::value) {
    return "Dictionary<String," + typeLabel<typename V::value_type::second_type>() + ">";
  } else if constexpr (kIsTalvexJsonType<V>) {
    return std::string(TalvexJsonTypeName<V>::value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "String";
  } else {
    return "Object";
  }
}

template <class V>
std::string HandlerFrame::valueText(const V& v) {
  if constexpr (json::detail::IsOptional<V>::value) {
    if (!v) return "";
    if constexpr (json::detail::kIsDescribed<typename V::value_type> ||
                  json::detail::IsVector<typename V::value_type>::value ||
                  json::detail::IsOrderedMap<typename V::value_type>::value)
      return typeLabel<V>();
    else
      return valueText(*v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? "True" : "False";
  } else if constexpr (std::is_enum_v<V>) {
    return std::to_string(static_cast<std::underlying_type_t<V>>(v));
  } else if constexpr (std::is_arithmetic_v<V>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<V, DateTime>) {
    return v.toIso8601();
  } else {
    // Lists, dictionaries, nested records and JSON values: their type only,
    // so that nothing inside them reaches the log.
    return typeLabel<V>();
  }
}

template <class T>
void HandlerFrame::appendMembers(const T& object, bool skipResult, std::vector<std::string>& out) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    const std::string_view name = d.name;
    if (skipResult && (name == "result" || name == "errorMessage")) return;
    out.push_back(std::string(name) + "=" + (isSecretMember(name) ? std::string("???") : valueText(object.*d.pointer)));
  });
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    appendMembers(static_cast<const B&>(object), skipResult, out);
  });
}

template <class T>
std::vector<std::string> HandlerFrame::memberLines(const T& object, bool skipResult) {
  std::vector<std::string> out;
  appendMembers(object, skipResult, out);
  return out;
}

}  // namespace asx

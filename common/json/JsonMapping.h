#pragma once
// One generic JSON reader and writer for every record type of the system.
//
// A record type is a struct described with Boost.Describe:
//   struct Foo : Bar { std::string name; int32_t count = 0; };
//   BOOST_DESCRIBE_STRUCT(Foo, (Bar), (name, count))
// Members are written in declaration order, those of the type itself first and
// then those of its bases. Reading starts from a default-constructed object, so
// a member the input lacks keeps its constructed value; input members the type
// does not have are skipped.
//
// Two naming modes:
//   Naming::Declared  files a program writes for itself: declared names, exact
//                     name match, numbers only from JSON numbers, every
//                     non-ASCII and HTML-sensitive character \u-escaped.
//   Naming::Http      the web API: first letter of each name lowered on write,
//                     names matched without regard to case on read, numbers
//                     also from JSON strings, minimal escaping (UTF-8 raw,
//                     except code points that are not assigned characters).
//
// Member kinds and their JSON form:
//   bool                          true/false
//   integers of every width       number (range-checked)
//   float, double                 number; a whole value keeps a fraction mark
//                                 ("1.0"), so it reads back as a fraction
//   enums                         the number of the underlying type, from a JSON
//                                 number only in both modes; values that name no
//                                 enumerator are kept as they are
//   std::string                   string (null reads as "")
//   DateTime                      ISO 8601 string
//   std::vector<uint8_t>          Base64 string (null reads as empty)
//   std::vector<X>                array (null reads as empty)
//   std::map<std::string, X>      object with the keys unchanged (null reads as empty)
//   OrderedMap<X>                 the same, entries in insertion order
//   std::optional<X>              X, or null
//   nlohmann::json, ordered_json  any JSON value, kept whole
//   described structs             object (null reads as a default object)
// Other member types can join by specialising asx::json::Adapter<T>.
//
// Every failure to read (text that is not JSON, more than kMaxDepth nested
// arrays and objects, a value that does not fit its member) throws
// asx::FormatError naming the member path, e.g. "msgs[3].severity: expected a
// number"; the object being read is left as it was.
#include <algorithm>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/util/DateTime.h"
#include "common/util/Error.h"
#include "common/json/OrderedMap.h"

namespace asx::json {

enum class Naming { Declared, Http };

using Value = nlohmann::ordered_json;

constexpr int kMaxDepth = 64;

// Specialise with
//   static Value write(const T&, Naming);
//   static void read(const Value&, T&, Naming, const std::string& path);
template <class T>
struct Adapter;

namespace detail {

template <class T, class = void>
struct HasAdapter : std::false_type {};
template <class T>
struct HasAdapter<T, std::void_t<decltype(sizeof(Adapter<T>))>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsOrderedMap : std::false_type {};
template <class T>
struct IsOrderedMap<OrderedMap<T>> : std::true_type {};

template <class T>
constexpr bool kIsDescribed = boost::describe::has_describe_members<T>::value;

[[noreturn]] void fail(const std::string& path, const std::string& what);
std::string memberName(std::string_view declared, Naming naming);
bool namesMatch(std::string_view a, std::string_view b, Naming naming);
// The last member of obj whose name matches (the JSON reader's rule for
// repeated names); nullptr when none does.
const Value* findMember(const Value& obj, std::string_view declared, Naming naming);
std::string base64Encode(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> base64Decode(std::string_view text, const std::string& path);
std::string join(const std::string& path, std::string_view name);
std::string indexPath(const std::string& path, size_t i);
std::string typeName(const Value& v);
// Appends a member to an object without looking for one of the same name;
// the caller knows the key is new (a dictionary's keys are unique).
void appendMember(Value& object, std::string key, Value v);

template <class I>
I readInteger(const Value& v, Naming naming, const std::string& path) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) fail(path, "number out of range");
      return static_cast<I>(u);
    }
    const auto s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        fail(path, "number out of range");
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        fail(path, "number out of range");
    }
    return static_cast<I>(s);
  }
  if (v.is_string() && naming == Naming::Http) {
    const auto& s = v.get_ref<const std::string&>();
    I out{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) fail(path, "expected an integer, got '" + s + "'");
    return out;
  }
  fail(path, "expected an integer, got " + typeName(v));
}

template <class F>
F readFloat(const Value& v, Naming naming, const std::string& path) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d < -static_cast<double>(std::numeric_limits<F>::max()) || d > static_cast<double>(std::numeric_limits<F>::max()))
      fail(path, "number out of range");
    return static_cast<F>(d);
  }
  if (v.is_string() && naming == Naming::Http) {
    const auto& s = v.get_ref<const std::string&>();
    F out{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) fail(path, "expected a number, got '" + s + "'");
    return out;
  }
  fail(path, "expected a number, got " + typeName(v));
}

template <class T>
Value toValue(const T& v, Naming naming);
template <class T>
void fromValue(const Value& v, T& out, Naming naming, const std::string& path);

template <class T>
void writeMembers(const T& obj, Value& out, Naming naming) {
  // Own members first, then those of each base.
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { out[memberName(d.name, naming)] = toValue(obj.*d.pointer, naming); });
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    writeMembers(static_cast<const B&>(obj), out, naming);
  });
}

template <class T>
void readMembers(const Value& in, T& obj, Naming naming, const std::string& path) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (const Value* m = findMember(in, d.name, naming)) fromValue(*m, obj.*d.pointer, naming, join(path, d.name));
  });
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    readMembers(in, static_cast<B&>(obj), naming, path);
  });
}

template <class T>
Value toValue(const T& v, Naming naming) {
  if constexpr (HasAdapter<T>::value) {
    return Adapter<T>::write(v, naming);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Value(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return Value(static_cast<int64_t>(v));
    else return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return Value(v.toIso8601());
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Value::parse(v.dump());
  } else if constexpr (IsOptional<T>::value) {
    return v ? toValue(*v, naming) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return Value(base64Encode(v));
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(toValue(e, naming));
    return a;
  } else if constexpr (IsStringMap<T>::value || IsOrderedMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, e] : v) appendMember(o, k, toValue(e, naming));
    return o;
  } else if constexpr (kIsDescribed<T>) {
    Value o = Value::object();
    writeMembers(v, o, naming);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping: describe it or specialise asx::json::Adapter");
  }
}

// The compact text of a value appended to out, the same text as dump of
// toValue gives, without building the value tree first (answers of many
// thousand records are written this way).
void appendEscaped(std::string& out, std::string_view text, Naming naming);
void appendDump(std::string& out, const Value& v, Naming naming);
template <class T>
void writeTo(std::string& out, const T& v, Naming naming);

// The member's name as written, quoted and followed by the colon, made
// once per mode.
template <class Descriptor>
const std::string& memberKey(Naming naming) {
  static const std::string keys[2] = {[] {
                                        std::string k;
                                        appendEscaped(k, memberName(Descriptor::name, Naming::Declared),
                                                      Naming::Declared);
                                        return k + ':';
                                      }(),
                                      [] {
                                        std::string k;
                                        appendEscaped(k, memberName(Descriptor::name, Naming::Http), Naming::Http);
                                        return k + ':';
                                      }()};
  return keys[naming == Naming::Http ? 1 : 0];
}

template <class T>
void writeMembersTo(std::string& out, const T& obj, Naming naming, bool& first) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (!first) out += ',';
    first = false;
    out += memberKey<decltype(d)>(naming);
    writeTo(out, obj.*d.pointer, naming);
  });
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    writeMembersTo(out, static_cast<const B&>(obj), naming, first);
  });
}

// The described names of T and its bases, as written.
template <class T>
void collectNames(std::vector<std::string>& names, Naming naming) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { names.push_back(memberName(d.name, naming)); });
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto b) {
    collectNames<typename decltype(b)::type>(names, naming);
  });
}

// True when two members of T (its bases' included) are written under one
// name: the value tree keeps the first place and the last value, which the
// direct writer leaves to it.
template <class T>
bool hasRepeatedNames(Naming naming) {
  static const bool repeated[2] = {[] {
                                     std::vector<std::string> n;
                                     collectNames<T>(n, Naming::Declared);
                                     std::sort(n.begin(), n.end());
                                     return std::adjacent_find(n.begin(), n.end()) != n.end();
                                   }(),
                                   [] {
                                     std::vector<std::string> n;
                                     collectNames<T>(n, Naming::Http);
                                     std::sort(n.begin(), n.end());
                                     return std::adjacent_find(n.begin(), n.end()) != n.end();
                                   }()};
  return repeated[naming == Naming::Http ? 1 : 0];
}

template <class T>
void writeTo(std::string& out, const T& v, Naming naming) {
  if constexpr (HasAdapter<T>::value) {
    appendDump(out, Adapter<T>::write(v, naming), naming);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && !std::is_enum_v<T>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendEscaped(out, v, naming);
  } else if constexpr (IsOptional<T>::value) {
    if (v) writeTo(out, *v, naming);
    else out += "null";
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<uint8_t>>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      writeTo(out, e, naming);
    }
    out += ']';
  } else if constexpr (kIsDescribed<T> && !IsStringMap<T>::value && !IsOrderedMap<T>::value) {
    if (hasRepeatedNames<T>(naming)) {
      appendDump(out, toValue(v, naming), naming);
      return;
    }
    out += '{';
    bool first = true;
    writeMembersTo(out, v, naming, first);
    out += '}';
  } else {
    // Enums, floats, dates, bytes, dictionaries and kept JSON values: rare, through their value.
    appendDump(out, toValue(v, naming), naming);
  }
}

template <class T>
void fromValue(const Value& v, T& out, Naming naming, const std::string& path) {
  if constexpr (HasAdapter<T>::value) {
    Adapter<T>::read(v, out, naming, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail(path, "expected true or false, got " + typeName(v));
    out = v.get<bool>();
  } else if constexpr (std::is_enum_v<T>) {
    if (!v.is_number()) fail(path, "expected a number, got " + typeName(v));
    out = static_cast<T>(readInteger<std::underlying_type_t<T>>(v, Naming::Declared, path));
  } else if constexpr (std::is_integral_v<T>) {
    out = readInteger<T>(v, naming, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = readFloat<T>(v, naming, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) out.clear();
    else if (v.is_string()) out = v.get<std::string>();
    else fail(path, "expected a string, got " + typeName(v));
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (!v.is_string()) fail(path, "expected a date and time string, got " + typeName(v));
    try {
      out = DateTime::parseIso8601(v.get_ref<const std::string&>());
    } catch (const Error& e) {
      fail(path, e.what());
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json::parse(v.dump());
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type e{};
      fromValue(v, e, naming, path);
      out = std::move(e);
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.is_null()) out.clear();
    else if (v.is_string()) out = base64Decode(v.get_ref<const std::string&>(), path);
    else fail(path, "expected a Base64 string, got " + typeName(v));
  } else if constexpr (IsVector<T>::value) {
    T fresh;
    if (!v.is_null()) {
      if (!v.is_array()) fail(path, "expected an array, got " + typeName(v));
      fresh.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        typename T::value_type e{};
        fromValue(v[i], e, naming, indexPath(path, i));
        fresh.push_back(std::move(e));
      }
    }
    out = std::move(fresh);
  } else if constexpr (IsStringMap<T>::value || IsOrderedMap<T>::value) {
    T fresh;
    if (!v.is_null()) {
      if (!v.is_object()) fail(path, "expected an object, got " + typeName(v));
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::value_type::second_type m{};
        fromValue(it.value(), m, naming, join(path, it.key()));
        fresh.insert_or_assign(it.key(), std::move(m));
      }
    }
    out = std::move(fresh);
  } else if constexpr (kIsDescribed<T>) {
    T fresh{};
    if (!v.is_null()) {
      if (!v.is_object()) fail(path, "expected an object, got " + typeName(v));
      readMembers(v, fresh, naming, path);
    }
    out = std::move(fresh);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping: describe it or specialise asx::json::Adapter");
  }
}

}  // namespace detail

// Parses text as JSON (at most kMaxDepth nested arrays and objects); throws
// FormatError. A name repeated in one object keeps its first place and its
// last value. Time and memory grow linearly with the text.
Value parse(std::string_view text);
// Compact text of a value with the mode's escaping.
std::string dump(const Value& v, Naming naming);

template <class T>
Value toJson(const T& v, Naming naming) {
  return detail::toValue(v, naming);
}

template <class T>
void fromJson(const Value& v, T& out, Naming naming) {
  detail::fromValue(v, out, naming, "");
}

template <class T>
std::string write(const T& v, Naming naming) {
  std::string out;
  detail::writeTo(out, v, naming);
  return out;
}

template <class T>
T read(std::string_view text, Naming naming) {
  T out{};
  fromJson(parse(text), out, naming);
  return out;
}

}  // namespace asx::json

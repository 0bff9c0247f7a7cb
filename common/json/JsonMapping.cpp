#include "common/json/JsonMapping.h"
#include "common/util/Base64.h"
#include "common/util/Utf8.h"

#include <fmt/format.h>
#include <strings.h>
#include <unicode/uchar.h>

#include <cmath>
#include <unordered_map>

namespace asx::json {

namespace detail {

void fail(const std::string& path, const std::string& what) {
  throw FormatError(path.empty() ? "JSON: " + what : "JSON member '" + path + "': " + what);
}

std::string memberName(std::string_view declared, Naming naming) {
  std::string n(declared);
  if (naming == Naming::Http && !n.empty() && n[0] >= 'A' && n[0] <= 'Z') n[0] = static_cast<char>(n[0] - 'A' + 'a');
  return n;
}

bool namesMatch(std::string_view a, std::string_view b, Naming naming) {
  if (naming == Naming::Declared) return a == b;
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const Value* findMember(const Value& obj, std::string_view declared, Naming naming) {
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (namesMatch(it.key(), declared, naming)) found = &it.value();
  }
  return found;
}

std::string join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string indexPath(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

void appendMember(Value& object, std::string key, Value v) {
  // The object's own insert searches all earlier members, which makes large
  // objects quadratic; its container is a vector underneath.
  auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  members.emplace_back(std::move(key), std::move(v));
}

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    case Value::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

std::string base64Encode(const std::vector<uint8_t>& bytes) {
  return Base64::encode(bytes);
}

std::vector<uint8_t> base64Decode(std::string_view text, const std::string& path) {
  auto bytes = Base64::decode(text);
  if (!bytes) fail(path, "invalid Base64 text");
  return std::move(*bytes);
}

}  // namespace detail

namespace {

// Builds the value from the parser's events. Unlike the library's own
// builder it finds a repeated member name through a hash index per open
// object, so wide objects cost linear time; it also bounds the nesting.
class ValueBuilder : public nlohmann::json_sax<Value> {
 public:
  Value take() { return std::move(root_); }

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }  // JSON text has none
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Syntax errors, invalid UTF-8 and numbers too large for a double.
    throw FormatError(std::string("JSON: not valid JSON: ") + e.what());
  }

 private:
  struct Open {
    Value* container;
    std::unordered_map<std::string, size_t> positions;  // objects only
    std::string key;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // member of the open object under the pending key.
  Value* slot() {
    if (open_.empty()) return &root_;
    Open& o = open_.back();
    if (o.container->is_array()) {
      auto& a = o.container->get_ref<Value::array_t&>();
      a.emplace_back();
      return &a.back();
    }
    auto& members = static_cast<Value::object_t::Container&>(o.container->get_ref<Value::object_t&>());
    auto [it, added] = o.positions.try_emplace(o.key, members.size());
    if (!added) return &members[it->second].second;
    members.emplace_back(std::move(o.key), nullptr);
    return &members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth))
      throw FormatError("JSON: more than " + std::to_string(kMaxDepth) + " nested arrays and objects");
    Value* at = slot();
    *at = std::move(container);
    open_.push_back(Open{at, {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Open> open_;
};

}  // namespace

Value parse(std::string_view text) {
  ValueBuilder builder;
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(std::string("JSON: not valid JSON: ") + e.what());
  }
  return builder.take();
}

namespace {

void appendEscapeU(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04X}", unit); }

// A code point as one \u escape, or two (a surrogate pair) above U+FFFF.
void appendEscapeUtf16(std::string& out, uint32_t cp) {
  if (cp < 0x10000) {
    appendEscapeU(out, cp);
  } else {
    const uint32_t v = cp - 0x10000;
    appendEscapeU(out, 0xD800 + (v >> 10));
    appendEscapeU(out, 0xDC00 + (v & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD and advance by one.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto c = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const uint32_t cp = (uint32_t(b0 & 0x1F) << 6) | c(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const uint32_t cp = (uint32_t(b0 & 0x0F) << 12) | (c(1) << 6) | c(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t cp = (uint32_t(b0 & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

// Bytes that both modes write as they are: printable ASCII but the quote,
// the backslash and, when declared, the characters that matter in HTML.
struct PlainBytes {
  bool http[256] = {};
  bool declared[256] = {};
  PlainBytes() {
    for (int b = 0x20; b < 0x7F; ++b) {
      http[b] = declared[b] = b != '"' && b != '\\';
      if (b == '&' || b == '\'' || b == '+' || b == '<' || b == '>' || b == '`') declared[b] = false;
    }
  }
};

void appendString(std::string& out, std::string_view s, Naming naming) {
  static const PlainBytes kPlain;
  const bool* plain = naming == Naming::Http ? kPlain.http : kPlain.declared;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in at once; every other character one by one.
    size_t end = i;
    while (end < s.size() && plain[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const uint32_t cp = nextCodePoint(s, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      appendEscapeU(out, cp);
    } else if (naming == Naming::Http) {
      if (cp == '"') out += "\\\"";
      else if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) appendEscapeUtf16(out, cp);
      else appendUtf8(out, cp);
    } else if (cp == '"' || cp == '&' || cp == '\'' || cp == '+' || cp == '<' || cp == '>' || cp == '`') {
      // Characters that matter inside HTML are escaped too, so the text is safe to embed.
      appendEscapeU(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else {
      appendEscapeUtf16(out, cp);
    }
  }
  out += '"';
}

void dumpTo(std::string& out, const Value& v, Naming naming) {
  switch (v.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key(), naming);
        out += ':';
        dumpTo(out, it.value(), naming);
      }
      out += '}';
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        dumpTo(out, e, naming);
      }
      out += ']';
      break;
    }
    case Value::value_t::string: appendString(out, v.get_ref<const std::string&>(), naming); break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) throw FormatError("JSON: cannot write a number that is not finite");
      const std::string text = fmt::format("{}", d);
      out += text;
      // A fraction that happens to be whole keeps a fraction mark, so that the
      // text reads back as the same kind of number ("-0" would read as 0).
      if (text.find_first_of(".e") == std::string::npos) out += ".0";
      break;
    }
    default: out += v.dump(); break;  // null, booleans, integers
  }
}

}  // namespace

namespace detail {

void appendEscaped(std::string& out, std::string_view text, Naming naming) { appendString(out, text, naming); }
void appendDump(std::string& out, const Value& v, Naming naming) { dumpTo(out, v, naming); }

}  // namespace detail

std::string dump(const Value& v, Naming naming) {
  std::string out;
  dumpTo(out, v, naming);
  return out;
}

}  // namespace asx::json

/*
 * Turns LDIF text into records in two passes. unfold first joins the physical lines into logical
 * ones that remember their starting line number; parse then walks these, opens a record at each
 * "dn" line and hands the other values to OpenRecord, which groups them by name and enforces the
 * limits per entry. dnOf and valueOf interpret what follows the first colon. A fault throws
 * FormatError and ends the reading, so a caller gets the complete list of records or none.
 */
#include "ldapgw/LDIFReader.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_map>

#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

namespace {

struct Line {
  std::string text;
  size_t number;  // of its first physical line
};

// Being noreturn matters to callers such as dnOf, which dereferences its decoded bytes right after
// the check.
[[noreturn]] void fail(size_t line, const std::string& what) {
  throw FormatError(fmt::format("line {}: {}", line, what));
}

// Strips spaces only, not tabs, and returns a view into the same text, so the text must outlive
// the result.
std::string_view skipFill(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::string_view trimSpaces(std::string_view s) {
  s = skipFill(s);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// CR, LF and CR LF end a line; a line that starts with one space continues
// the line before it without that space.
std::vector<Line> unfold(std::string_view text, const LDIFReader::Limits& limits) {
  if (text.size() > limits.maxFileBytes) throw FormatError(fmt::format("more than {} bytes", limits.maxFileBytes));
  // A byte order mark left in place would become part of the first name, and a leading "dn" line
  // would not be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Line> out;
  size_t pos = 0, number = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view physical = text.substr(pos, end - pos);
    pos = end;
    // Steps over the line end, taking CR LF as one: in "a\r\nb" pos goes from 1 to 3. A last line
    // without a line end leaves pos at the size, which ends the loop.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    ++number;
    if (!physical.empty() && physical.front() == ' ') {
      // After a blank line there is nothing to continue: a blank line ends a record.
      if (out.empty() || out.back().text.empty()) fail(number, "continuation line without a line to continue");
      // Tested before appending, so a line folded many times cannot grow past the limit. The 1 is
      // the leading space, which is not kept.
      if (out.back().text.size() + physical.size() - 1 > limits.maxLineBytes)
        fail(out.back().number, fmt::format("line longer than {} bytes", limits.maxLineBytes));
      out.back().text.append(physical.substr(1));
      continue;
    }
    if (physical.size() > limits.maxLineBytes) fail(number, fmt::format("line longer than {} bytes", limits.maxLineBytes));
    // Comment and blank lines are stored too: a folded comment must collect its continuations, and
    // a blank line must stop the next one from continuing.
    out.push_back({std::string(physical), number});
  }
  return out;
}

std::string dnOf(std::string_view rest, size_t line) {
  std::string dn;
  if (!rest.empty() && rest.front() == ':') {
    const auto bytes = Base64::decode(trimSpaces(rest.substr(1)));
    if (!bytes) fail(line, "DN is not valid Base64");
    dn.assign(bytes->begin(), bytes->end());
  } else {
    dn = std::string(skipFill(rest));
  }
  // Only the check uses the trimmed text; the DN is returned with any trailing blanks.
  if (LDAPUtil::trim(dn).empty()) fail(line, "empty DN");
  return dn;
}

std::string valueOf(std::string_view rest, size_t line) {
  static const std::string marker = kBinaryValueMarker;
  if (!rest.empty() && rest.front() == ':') {
    const std::string_view text = trimSpaces(rest.substr(1));
    // Decoding serves as a check here and its result is dropped; the Base64 text itself is kept.
    if (!Base64::decode(text)) fail(line, "value is not valid Base64");
    return marker + std::string(text);
  }
  if (!rest.empty() && rest.front() == '<') fail(line, "URL values are not read");
  const std::string_view v = skipFill(rest);
  // A plain value that looks like a marked one is sent back as it was written.
  if (v.starts_with(marker)) return marker + Base64::encode(std::vector<uint8_t>(v.begin(), v.end()));
  return std::string(v);
}

// The record being read, with an index of its attribute names.
class OpenRecord {
 public:
  OpenRecord(LDIFRecord& record, const LDIFReader::Limits& limits) : record_(record), limits_(limits) {}
  void add(const std::string& name, std::string value, size_t line) {
    // The name is counted again for each value: two values of 30 bytes under "d" make 62 bytes.
    bytes_ += name.size() + value.size();
    if (++values_ > limits_.maxValuesPerEntry) fail(line, fmt::format("more than {} values in one entry", limits_.maxValuesPerEntry));
    if (bytes_ > limits_.maxEntryBytes) fail(line, fmt::format("entry larger than {} bytes", limits_.maxEntryBytes));
    // Holds positions, not pointers, since attributes may reallocate as it grows. For mail, cn,
    // mail the positions are 0, 1 and again 0. Names differing in case get separate entries.
    auto [it, added] = index_.try_emplace(name, record_.attributes.size());
    if (added) record_.attributes.emplace_back(name, LDIFRecord::Values{});
    record_.attributes[it->second].second.push_back(std::move(value));
  }

 private:
  LDIFRecord& record_;
  const LDIFReader::Limits& limits_;
  std::unordered_map<std::string, size_t> index_;
  size_t values_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

std::vector<LDIFRecord> LDIFReader::parse(std::string_view text, const Limits& limits) {
  const std::vector<Line> lines = unfold(text, limits);
  std::vector<LDIFRecord> records;
  std::unique_ptr<OpenRecord> open;
  bool afterDn = false;
  for (const Line& l : lines) {
    // Skipped before afterDn is cleared, so a comment may stand between "dn" and "changetype". A
    // blank line there does clear it, and "changetype" is then stored as an attribute.
    if (!l.text.empty() && l.text.front() == '#') continue;  // comment, folded ones included
    const bool rightAfterDn = afterDn;
    afterDn = false;
    const size_t colon = l.text.find(':');
    const std::string name = l.text.substr(0, colon);
    const std::string_view rest =
        colon == std::string::npos ? std::string_view() : std::string_view(l.text).substr(colon + 1);
    if (name.empty()) continue;
    const std::string lower = LDAPUtil::toLower(name);
    if (lower == "dn") {
      records.push_back({dnOf(rest, l.number), {}, l.number});
      // Made after the push: it refers to the new last record until the next one.
      open = std::make_unique<OpenRecord>(records.back(), limits);
      afterDn = true;
      continue;
    }
    // Values before the first "dn" are not interpreted, so bad Base64 there raises no error.
    if (!open) continue;
    if (lower == "changetype" && rightAfterDn) continue;
    open->add(name, valueOf(rest, l.number), l.number);
  }
  return records;
}

}  // namespace asx

#include "common/token/DynToken.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/util/Error.h"
#include "common/config/KeySettings.h"
#include "common/util/Utf8.h"

namespace asx {

namespace {

using DT = DynElementID::DataType;

constexpr uint8_t u8(DT t) { return static_cast<uint8_t>(t); }

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t getBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// --- UTF-8 <-> UTF-16LE. Malformed input of either side becomes U+FFFD, as
// the peers' text decoders do; nothing here throws.

std::string utf16leToUtf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() / 2);
  const size_t units = b.size() / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (b.size() % 2) appendUtf8(out, 0xFFFD);
  return out;
}

// Next code point of UTF-8 text at i (advanced); U+FFFD for a bad sequence.
// --- Base64 (standard alphabet, with padding).

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < b.size()) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < b.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> fromBase64(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s += c;
  }
  const auto bad = [] { return FormatError("Illegal Base64 text"); };
  if (s.size() % 4) throw bad();
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const char* p = std::char_traits<char>::find(kB64, 64, s[i]);
    if (!p) throw bad();
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Every token and every nested token is digested: the algorithm is fetched
// once (an implicit fetch per digest costs more than digesting a small
// token) and each thread keeps its digest context. Never freed; on a failed
// fetch the built-in one is taken, which fetches at each use as before.
struct Sha1Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha1Context() { EVP_MD_CTX_free(ctx); }
};

std::array<uint8_t, 20> sha1(std::span<const uint8_t> body) {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  thread_local Sha1Context context;
  std::array<uint8_t, 20> h{};
  unsigned int len = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, body.data(), body.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, h.data(), &len) != 1 || len != 20) {
    throw Error("SHA-1 failed");
  }
  return h;
}

std::string missing(bool byEid) {
  return byEid ? "!elements.ContainsKey(elementID.eid)" : "!elements.ContainsKey(elementID)";
}

std::string wrongType(const char* type) { return std::string("elementID.dt != DynElementID.DataType.") + type; }

std::vector<uint8_t> encodeStringArray(const std::vector<std::string>& items) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> text;
  for (const auto& item : items) {
    text.clear();
    appendUtf16le(text, item);
    text.push_back(0);
    text.push_back(0);
    putBE32(data, static_cast<uint32_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  return data;
}

// Write-only values (passwords of the user token and its OTP enrolment data).
bool hiddenElement(uint32_t tokenID, uint16_t eid) {
  // The answer of an event carries the code the user typed.
  if (tokenID == 330) return eid == 3;
  if (tokenID != 2) return false;
  switch (eid) {
    case 4: case 5: case 14: case 27: case 28: case 31:
      return true;
    default:
      return false;
  }
}

// A "name=value" item whose name marks a write-only variable, or the trusted
// session token (a bearer credential), shows no value.
std::string shownItem(const std::string& item) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return item;
  std::string name = item.substr(0, eq);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.find("assword__") != std::string::npos || name == "otp_trusted_session_token") {
    return item.substr(0, eq + 1) + "???";
  }
  return item;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Fetched once: an implicit fetch at every start of a cipher costs about as
// much as ciphering one protected field. Never freed; on a failed fetch the
// built-in one is taken, which fetches at each use as before.
const EVP_CIPHER* fetchedOr(const char* name, const EVP_CIPHER* builtIn) {
  const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : builtIn;
}

const EVP_CIPHER* aesCbc(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (iv.size() != 16) throw RangeError("IV");
  switch (key.size()) {
    case 16: {
      static const EVP_CIPHER* const c = fetchedOr("AES-128-CBC", EVP_aes_128_cbc());
      return c;
    }
    case 24: {
      static const EVP_CIPHER* const c = fetchedOr("AES-192-CBC", EVP_aes_192_cbc());
      return c;
    }
    case 32: {
      static const EVP_CIPHER* const c = fetchedOr("AES-256-CBC", EVP_aes_256_cbc());
      return c;
    }
    default: throw RangeError("Key");
  }
}

// AES-CBC without padding over whole blocks.
std::vector<uint8_t> aesRun(bool encrypt, std::span<const uint8_t> in, std::span<const uint8_t> key,
                            std::span<const uint8_t> iv) {
  const EVP_CIPHER* cipher = aesCbc(key, iv);
  CipherCtx ctx;  // a new cipher object for every call
  if (!ctx.p || EVP_CipherInit_ex(ctx.p, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.p, 0) != 1) {
    throw Error("Cipher setup failed");
  }
  std::vector<uint8_t> out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.p, out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.p, out.data() + n1, &n2) != 1) {
    throw Error("Cipher failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::span<const uint8_t> keyBytes(const std::string& k) {
  return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

constexpr std::array<uint8_t, 16> kZeroIV{};
constexpr size_t kPlainWindow = 200;

// --- framing of bodies and lists

// Header fields at p (32 bytes); no checks.
DynTokenHeader headerAt(const uint8_t* p) {
  DynTokenHeader h;
  h.magic = getBE32(p);
  h.tokenID = getBE32(p + 4);
  h.bodyLength = static_cast<int32_t>(getBE32(p + 8));
  std::copy(p + 12, p + DynTokenHeader::kSize, h.hash.begin());
  return h;
}

// One element as found in a body.
struct RawElement {
  uint16_t eid = 0;
  uint8_t dt = 0;
  std::span<const uint8_t> data;
  size_t next = 0;  // offset of the following element
};

enum class Framing { kOk, kHeaderPastEnd, kDataPastEnd };

Framing elementAt(std::span<const uint8_t> body, size_t p, RawElement& e) {
  const size_t left = body.size() - p;
  if (left < 3) return Framing::kHeaderPastEnd;
  const uint8_t b0 = body[p];
  e.eid = static_cast<uint16_t>(((b0 & 0x3F) << 8) | body[p + 1]);
  e.dt = body[p + 2];
  const int lc = b0 >> 6;
  if (lc == 3) {
    if (left < 7) return Framing::kHeaderPastEnd;
    e.data = body.subspan(p + 7, 0);
    e.next = p + 7;
    return Framing::kOk;
  }
  if (left < static_cast<size_t>(4 + lc)) return Framing::kHeaderPastEnd;
  size_t n = 0;
  for (int k = 0; k <= lc; ++k) n = (n << 8) | body[p + 3 + static_cast<size_t>(k)];
  const size_t start = p + 4 + static_cast<size_t>(lc);
  if (n > body.size() - start) return Framing::kDataPastEnd;
  e.data = body.subspan(start, n);
  e.next = start + n;
  return Framing::kOk;
}

// The token of a DYNTOKEN_VECTOR list at p: false when its framing is broken.
// The leading length word is skipped: the nested header's body length rules.
bool listItemAt(std::span<const uint8_t> data, size_t p, DynTokenHeader& h, std::span<const uint8_t>& body,
                size_t& next) {
  if (data.size() - p < 4 + DynTokenHeader::kSize) return false;
  h = headerAt(data.data() + p + 4);
  const size_t start = p + 4 + DynTokenHeader::kSize;
  if (h.bodyLength < 0 || static_cast<size_t>(h.bodyLength) > data.size() - start) return false;
  body = data.subspan(start, static_cast<size_t>(h.bodyLength));
  next = start + body.size();
  return true;
}

[[noreturn]] void tooDeep() {
  throw FormatError(fmt::format("Token nesting too deep: more than {} levels", DynToken::kMaxNestingDepth));
}

// How deep the tokens nested in data (an element of type dt of a token at
// `level`) go, from their framing alone: no hash is checked, as a list is
// verified only when it is read, but its depth must be known before anything
// walks it. Framing that cannot be followed ends the measure there, because no
// decode gets past it either. Throws when a token lies deeper than the bound;
// the recursion itself stops at the bound. Linear in the element count.
void measureNesting(uint8_t dt, std::span<const uint8_t> data, int level);

void measureBody(std::span<const uint8_t> body, int level) {
  if (level > DynToken::kMaxNestingDepth) tooDeep();
  RawElement e;
  for (size_t p = 0; p < body.size(); p = e.next) {
    if (elementAt(body, p, e) != Framing::kOk) return;
    measureNesting(e.dt, e.data, level);
  }
}

void measureNesting(uint8_t dt, std::span<const uint8_t> data, int level) {
  if (dt == u8(DT::DYNTOKEN)) {
    if (data.size() < DynTokenHeader::kSize || getBE32(data.data()) != DynTokenHeader::kMagic) return;
    measureBody(data.subspan(DynTokenHeader::kSize), level + 1);
  } else if (dt == u8(DT::DYNTOKEN_VECTOR)) {
    DynTokenHeader h;
    std::span<const uint8_t> body;
    for (size_t p = 0, next = 0; p < data.size(); p = next) {
      if (!listItemAt(data, p, h, body, next) || h.magic != DynTokenHeader::kMagic) return;
      measureBody(body, level + 1);
    }
  }
}

}  // namespace

// --- element store

const DynElement* DynToken::find(uint16_t eid) const {
  for (const auto& e : elements_) {
    if (e.eid == eid) return &e;
  }
  return nullptr;
}

void DynToken::put(const DynElementID& id, std::vector<uint8_t> data) {
  if (id.eid == 0 || id.eid > DynElementID::kMaxEid) throw RangeError(fmt::format("eid {}", id.eid));
  if (data.size() > kMaxElementData) {
    throw RangeError(fmt::format("Element {} data of {} bytes exceeds {}", id.eid, data.size(), kMaxElementData));
  }
  try {
    measureNesting(u8(id.dt), data, level_);
  } catch (const FormatError& e) {
    throw RangeError(fmt::format("Element {}: {}", id.eid, e.what()));  // no reader would take it
  }
  for (auto& e : elements_) {
    if (e.eid == id.eid) {
      e.dt = u8(id.dt);
      e.data = std::move(data);
      return;
    }
  }
  elements_.push_back(DynElement{id.eid, u8(id.dt), std::move(data)});
}

void DynToken::setUInt(const DynElementID& id, uint32_t value) {
  std::vector<uint8_t> d;
  putBE32(d, value);
  put(id, std::move(d));
}

void DynToken::setString(const DynElementID& id, const std::string& text) {
  std::vector<uint8_t> d;
  appendUtf16le(d, text);
  put(id, std::move(d));
}

void DynToken::setString(const DynElementID& id, const char* text) {
  if (text) setString(id, std::string(text));
}

void DynToken::setString(const DynElementID& id, const std::optional<std::string>& text) {
  if (text) setString(id, *text);
}

void DynToken::setStringArray(const DynElementID& id, const std::vector<std::string>& items) {
  put(id, encodeStringArray(items));
}

void DynToken::setStringArray(const DynElementID& id, const std::optional<std::vector<std::string>>& items) {
  if (items) setStringArray(id, *items);
}

void DynToken::setBytes(const DynElementID& id, std::span<const uint8_t> bytes) {
  put(id, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void DynToken::setDynToken(const DynElementID& id, const DynToken& token) { put(id, token.toBytes()); }

void DynToken::setDynTokenArray(const DynElementID& id, const std::vector<DynToken>& tokens) {
  std::vector<uint8_t> d;
  for (const auto& t : tokens) {
    const size_t at = d.size();
    d.resize(at + 4 + DynTokenHeader::kSize);
    t.appendBody(d);
    const size_t bodyStart = at + 4 + DynTokenHeader::kSize;
    const auto len = static_cast<uint32_t>(d.size() - at - 4);
    for (int k = 0; k < 4; ++k) d[at + static_cast<size_t>(k)] = static_cast<uint8_t>(len >> (24 - 8 * k));
    t.writeHeader(d.data() + at + 4, std::span(d).subspan(bodyStart));
  }
  put(id, std::move(d));
}

void DynToken::setDynTokenArray(const DynElementID& id, const std::optional<std::vector<DynToken>>& tokens) {
  if (tokens) setDynTokenArray(id, *tokens);
}

uint32_t DynToken::getUInt(const DynElementID& id) const {
  const DynElement* e = find(id.eid);
  if (!e) throw Error(missing(true));
  if (id.dt != DT::UINT4) throw Error(wrongType("UINT4"));
  // Only an element stored locally under a descriptor of another type can be short.
  if (e->data.size() < 4) throw FormatError(fmt::format("Short UINT4 element {}", id.eid));
  return getBE32(e->data.data());
}

std::string DynToken::getString(const DynElementID& id, bool required) const {
  const DynElement* e = find(id.eid);
  if (!e) {
    if (required) throw Error(missing(false));
    return {};
  }
  if (id.dt != DT::WSTRING) {
    if (required) throw Error(wrongType("WSTRING"));
    return {};
  }
  return utf16leToUtf8(e->data);
}

std::vector<std::string> DynToken::getStringArray(const DynElementID& id, bool required) const {
  const DynElement* e = find(id.eid);
  if (!e) {
    if (required) throw Error(missing(false));
    return {};
  }
  if (id.dt != DT::WSTRING_VECTOR) {
    if (required) throw Error(wrongType("WSTRING_VECTOR"));
    return {};
  }
  std::vector<std::string> items;
  const auto& d = e->data;
  size_t p = 0;
  while (p < d.size()) {
    if (d.size() - p < 4) throw FormatError(fmt::format("Illegal text list in element {}", id.eid));
    const uint32_t c = getBE32(d.data() + p);
    p += 4;
    if (c > d.size() - p) throw FormatError(fmt::format("Illegal text list in element {}", id.eid));
    std::string item = utf16leToUtf8(std::span(d).subspan(p, c));
    while (!item.empty() && item.back() == '\0') item.pop_back();
    items.push_back(std::move(item));
    p += c;
  }
  return items;
}

const std::vector<uint8_t>& DynToken::getBytes(const DynElementID& id) const {
  const DynElement* e = find(id.eid);
  if (!e) throw Error(missing(false));
  if (id.dt != DT::BYTEBUFFER) throw Error(wrongType("BYTEBUFFER"));
  return e->data;
}

DynToken DynToken::getDynToken(const DynElementID& id) const {
  const DynElement* e = find(id.eid);
  if (!e) throw Error(missing(true));
  if (id.dt != DT::DYNTOKEN) throw Error(wrongType("DYNTOKEN"));
  return nestedToken(e->data, id.eid, Check::kTree);
}

DynToken DynToken::nestedToken(std::span<const uint8_t> d, uint16_t eid, Check check) const {
  if (d.size() < DynTokenHeader::kSize) throw FormatError(fmt::format("Short DYNTOKEN element {}", eid));
  return parse(deserealizeHeader(d.first(DynTokenHeader::kSize)), d.subspan(DynTokenHeader::kSize), level_ + 1, check);
}

std::vector<DynToken> DynToken::getDynTokenArray(const DynElementID& id) const {
  const DynElement* e = find(id.eid);
  if (!e) throw Error(missing(true));
  if (id.dt != DT::DYNTOKEN_VECTOR) throw Error(wrongType("DYNTOKEN_VECTOR"));
  return decodeList(e->data, id.eid, level_ + 1, Check::kTree);
}

void DynToken::remove(const DynElementID& id) {
  if (id.tokenID != tokenID_) return;
  std::erase_if(elements_, [&](const DynElement& e) { return e.eid == id.eid; });
}

// --- encoding

void DynToken::appendBody(std::vector<uint8_t>& out) const {
  size_t total = 0;
  for (const auto& e : elements_) total += 6 + e.data.size();
  out.reserve(out.size() + total);
  for (const auto& e : elements_) {
    const size_t n = e.data.size();
    const uint8_t lc = n <= 0xFF ? 0 : n <= 0xFFFF ? 1 : 2;
    out.push_back(static_cast<uint8_t>((lc << 6) | ((e.eid >> 8) & 0x3F)));
    out.push_back(static_cast<uint8_t>(e.eid));
    out.push_back(e.dt);
    for (int k = lc; k >= 0; --k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
}

void DynToken::writeHeader(uint8_t* dst, std::span<const uint8_t> body) const {
  if (body.size() > static_cast<size_t>(INT32_MAX)) throw RangeError("Token body too long");
  const uint32_t words[3] = {DynTokenHeader::kMagic, tokenID_, static_cast<uint32_t>(body.size())};
  for (int w = 0; w < 3; ++w) {
    for (int k = 0; k < 4; ++k) dst[4 * w + k] = static_cast<uint8_t>(words[w] >> (24 - 8 * k));
  }
  const auto digest = sha1(body);
  std::memcpy(dst + 12, digest.data(), digest.size());
}

DynToken::Encoded DynToken::serealize() const {
  Encoded enc;
  appendBody(enc.body);
  writeHeader(enc.header.data(), enc.body);
  return enc;
}

std::vector<uint8_t> DynToken::toBytes() const {
  std::vector<uint8_t> out(DynTokenHeader::kSize);
  appendBody(out);
  writeHeader(out.data(), std::span(out).subspan(DynTokenHeader::kSize));
  return out;
}

size_t DynToken::encodedSize() const {
  size_t total = DynTokenHeader::kSize;
  for (const auto& e : elements_) {
    const size_t n = e.data.size();
    total += 4 + (n <= 0xFF ? 0 : n <= 0xFFFF ? 1 : 2) + n;
  }
  return total;
}

// --- decoding

DynTokenHeader DynToken::deserealizeHeader(std::span<const uint8_t> b) {
  if (b.size() != DynTokenHeader::kSize) throw FormatError(fmt::format("Illegal header length: {}", b.size()));
  const DynTokenHeader h = headerAt(b.data());
  if (h.magic != DynTokenHeader::kMagic) throw FormatError(fmt::format("Illegal header start: {:X}", h.magic));
  return h;
}

DynToken DynToken::deserealize(const DynTokenHeader& header, std::span<const uint8_t> body) {
  return parse(header, body, 1, Check::kTree);
}

DynToken DynToken::parse(const DynTokenHeader& header, std::span<const uint8_t> body, int level, Check check) {
  DynToken t(header.tokenID);
  t.level_ = level;
  checkBody(header, body, level, check, &t);
  return t;
}

// Walks one body at `level`; fills out when given, else only checks. With
// Check::kTree nested DYNTOKEN elements are verified too (without copying them)
// and the depth of every list is measured; with Check::kLevel only this body is.
void DynToken::checkBody(const DynTokenHeader& header, std::span<const uint8_t> body, int level, Check check,
                         DynToken* out) {
  if (level > kMaxNestingDepth) tooDeep();
  if (sha1(body) != header.hash) throw FormatError("Illegal hash");
  std::bitset<DynElementID::kMaxEid + 1> seen;
  RawElement e;
  for (size_t p = 0; p < body.size(); p = e.next) {
    switch (elementAt(body, p, e)) {
      case Framing::kOk: break;
      case Framing::kHeaderPastEnd:
        throw FormatError(fmt::format("Element header past the end of the body at offset {}", p));
      case Framing::kDataPastEnd:
        throw FormatError(fmt::format("Element {} data past the end of the body at offset {}", e.eid, p));
    }
    if (seen.test(e.eid)) throw FormatError(fmt::format("Duplicate element ID {}", e.eid));
    seen.set(e.eid);
    if (e.dt == u8(DT::UINT4) && e.data.size() < 4) throw FormatError(fmt::format("Short UINT4 element {}", e.eid));
    if (e.dt == u8(DT::DYNTOKEN)) {
      if (e.data.size() < DynTokenHeader::kSize) throw FormatError(fmt::format("Short DYNTOKEN element {}", e.eid));
      const DynTokenHeader nested = deserealizeHeader(e.data.first(DynTokenHeader::kSize));
      if (check == Check::kTree) checkBody(nested, e.data.subspan(DynTokenHeader::kSize), level + 1, check, nullptr);
    } else if (check == Check::kTree) {
      measureNesting(e.dt, e.data, level);
    }
    if (out) out->elements_.push_back(DynElement{e.eid, e.dt, std::vector<uint8_t>(e.data.begin(), e.data.end())});
  }
}

std::vector<DynToken> DynToken::decodeList(std::span<const uint8_t> data, uint16_t eid, int level, Check check) {
  std::vector<DynToken> out;
  DynTokenHeader h;
  std::span<const uint8_t> body;
  for (size_t p = 0, next = 0; p < data.size(); p = next) {
    if (!listItemAt(data, p, h, body, next)) throw FormatError(fmt::format("Illegal token list in element {}", eid));
    if (h.magic != DynTokenHeader::kMagic) throw FormatError(fmt::format("Illegal header start: {:X}", h.magic));
    out.push_back(parse(h, body, level, check));
  }
  return out;
}

// --- stream

void DynToken::send(ByteStream& out) const {
  // One write of header and body: on TLS one record and one system call, not two.
  out.write(toBytes());
}

DynToken DynToken::recv(ByteStream& in, int32_t maxBodyLength) {
  std::array<uint8_t, DynTokenHeader::kSize> hb{};
  in.readExactly(hb);
  const DynTokenHeader h = deserealizeHeader(hb);
  if (h.bodyLength < 0 || h.bodyLength > maxBodyLength) {
    throw FormatError(fmt::format("Illegal body length: {}", h.bodyLength));
  }
  // The buffer grows with the bytes that arrive, a chunk at a time: a length
  // declared but never sent costs no memory.
  constexpr size_t kChunk = 64 * 1024;
  const size_t length = static_cast<size_t>(h.bodyLength);
  std::vector<uint8_t> body;
  body.reserve(std::min(length, kChunk));
  while (body.size() < length) {
    const size_t got = body.size();
    body.resize(got + std::min(kChunk, length - got));
    const size_t n = in.readSome(std::span<uint8_t>(body).subspan(got));
    if (n == 0) throw StreamEndError(fmt::format("Stream ended after {} of {} bytes", got, length));
    body.resize(got + n);
  }
  return deserealize(h, body);
}

// --- dump

// Value text of the element types shown inline.
std::string DynToken::valueText(const DynElement& e) const {
  std::string value;
  switch (static_cast<DT>(e.dt)) {
    case DT::UINT4:
      if (e.data.size() >= 4) {
        const uint32_t v = getBE32(e.data.data());
        value = fmt::format("0x{:X} {}", v, elementValuetoString(tokenID_, e.eid, v));
      }
      break;
    case DT::WSTRING:
      value = "'" + (hiddenElement(tokenID_, e.eid) ? std::string("???") : utf16leToUtf8(e.data)) + "'";
      break;
    case DT::WSTRING_VECTOR:
      try {
        bool firstItem = true;
        for (const auto& item : getStringArray(DynElementID{"", tokenID_, DT::WSTRING_VECTOR, e.eid}, true)) {
          if (!firstItem) value += "; ";
          firstItem = false;
          value += "'" + (hiddenElement(tokenID_, e.eid) ? std::string("???") : shownItem(item)) + "'";
        }
      } catch (const Error& ex) {
        value = ex.what();
      }
      break;
    default:
      break;
  }
  return value;
}

// Nested tokens are decoded one level at a time (hash and framing of that
// level only), so each byte is decoded once per level above it and no more;
// the level bound of the decode ends the recursion.
void DynToken::dump(const LogDispatcher& log, int indent, const std::string& prefix) const {
  if (!log.admits(7)) return;  // nothing would be written
  const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
  std::string first = fmt::format("{}Dump start, token: {} ({}), elements: {}", pad, tokenIDtoString(tokenID_),
                                  tokenID_, elements_.size());
  if (!prefix.empty()) first += " [" + prefix + "]";
  ASX_LOG(log, 7, first);
  for (const auto& e : elements_) {
    std::string value;
    std::optional<DynToken> nested;
    try {
      if (e.dt == u8(DT::DYNTOKEN)) {
        nested = nestedToken(e.data, e.eid, Check::kLevel);
      } else if (e.dt == u8(DT::DYNTOKEN_VECTOR)) {
        for (const auto& t : decodeList(e.data, e.eid, level_ + 1, Check::kLevel)) t.dump(log, indent + 5, "");
      } else {
        value = valueText(e);
      }
    } catch (const Error& ex) {
      // A list is checked only when read; a broken one must not end the dump.
      value = ex.what();
    }
    ASX_LOG(log, 7,
            fmt::format("{}{} ({}): {}:{}={}", pad, elementIDtoString(tokenID_, e.eid), e.eid,
                        DynElementID::dataTypeName(e.dt), e.data.size(), value));
    if (nested) nested->dump(log, indent + 3, "");
  }
  ASX_LOG(log, 7, fmt::format("{}Dump TokenID: {} DONE", pad, tokenID_));
}

// --- protected fields

std::vector<uint8_t> DynToken::EncryptStringToBytes_Aes(const std::string& plainText, std::span<const uint8_t> key,
                                                        std::span<const uint8_t> iv) {
  if (plainText.empty()) throw ArgumentError("plainText");
  if (key.empty()) throw ArgumentError("Key");
  if (iv.empty()) throw ArgumentError("IV");
  std::vector<uint8_t> text;
  appendUtf16le(text, plainText);
  std::vector<uint8_t> plain;
  const auto count = static_cast<uint32_t>(text.size());
  for (int k = 0; k < 4; ++k) plain.push_back(static_cast<uint8_t>(count >> (8 * k)));
  plain.insert(plain.end(), text.begin(), text.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);  // zero padding; none on whole blocks
  return aesRun(true, plain, key, iv);
}

std::string DynToken::DecryptStringFromBytes_Aes(std::span<const uint8_t> cipherText, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv) {
  if (cipherText.empty()) throw ArgumentError("cipherText");
  if (key.empty()) throw ArgumentError("Key");
  if (iv.empty()) throw ArgumentError("IV");
  if (cipherText.size() % 16) throw FormatError("Cipher text is not made of whole blocks");
  std::vector<uint8_t> plain = aesRun(false, cipherText, key, iv);
  plain.resize(std::min(plain.size(), kPlainWindow));
  const auto count = static_cast<int32_t>(uint32_t{plain[0]} | (uint32_t{plain[1]} << 8) |
                                          (uint32_t{plain[2]} << 16) | (uint32_t{plain[3]} << 24));
  if (count < 0 || static_cast<size_t>(count) > plain.size() - 4) {
    throw FormatError(fmt::format("Illegal protected data length: {}", count));
  }
  return utf16leToUtf8(std::span(plain).subspan(4, static_cast<size_t>(count)));
}

std::string DynToken::dataEncrypt(const std::string& text) {
  if (text.empty()) return {};
  const std::string key = KeySettings::tokenDataKey();
  return toBase64(EncryptStringToBytes_Aes(text, keyBytes(key), kZeroIV));
}

std::string DynToken::dataDecrypt(const std::string& base64) {
  if (base64.empty()) return {};
  const std::string key = KeySettings::tokenDataKey();
  return DecryptStringFromBytes_Aes(fromBase64(base64), keyBytes(key), kZeroIV);
}

}  // namespace asx

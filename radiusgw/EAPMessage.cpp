#include "radiusgw/EAPMessage.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"

namespace asx::NaxRadius {

namespace {

bool isRequestOrResponse(uint8_t code) {
  return code == static_cast<uint8_t>(EAPMessage::EAPCode::Request) ||
         code == static_cast<uint8_t>(EAPMessage::EAPCode::Response);
}

bool isTlsType(uint8_t type) {
  return type == static_cast<uint8_t>(EAPMessage::EAPAuthType::EAP_TTLS) ||
         type == static_cast<uint8_t>(EAPMessage::EAPAuthType::EAP_PEAP);
}

std::string codeText(uint8_t code) {
  switch (static_cast<EAPMessage::EAPCode>(code)) {
    case EAPMessage::EAPCode::Request:
      return "Request";
    case EAPMessage::EAPCode::Response:
      return "Response";
    case EAPMessage::EAPCode::Success:
      return "Success";
    case EAPMessage::EAPCode::Failure:
      return "Failure";
  }
  return std::to_string(code);
}

std::string typeText(int32_t type) {
  switch (static_cast<EAPMessage::EAPAuthType>(type)) {
    case EAPMessage::EAPAuthType::Identity:
      return "Identity";
    case EAPMessage::EAPAuthType::NAK:
      return "NAK";
    case EAPMessage::EAPAuthType::MD5_Challenge:
      return "MD5_Challenge";
    case EAPMessage::EAPAuthType::EAP_TTLS:
      return "EAP_TTLS";
    case EAPMessage::EAPAuthType::EAP_PEAP:
      return "EAP_PEAP";
    case EAPMessage::EAPAuthType::EAP_MSCHAP2:
      return "EAP_MSCHAP2";
    case EAPMessage::EAPAuthType::PAP:
      return "PAP";
  }
  return std::to_string(type);
}

// The identity as it goes into a log line: UTF-8, control characters as ".".
std::string printable(std::span<const uint8_t> bytes) {
  std::string s = BH::toText(bytes);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
  return s;
}

}  // namespace

std::optional<EAPMessage> EAPMessage::fromRadiusPacket(const RadiusPacket& packet) {
  std::vector<uint8_t> joined;
  for (const auto& a : packet.attributes())
    if (a.type() == RadiusAttributeType::EAP_MESSAGE) joined.insert(joined.end(), a.value().begin(), a.value().end());
  return fromBytes(joined);
}

std::optional<EAPMessage> EAPMessage::fromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  EAPMessage m;
  m.code = bytes[0];
  m.identifier = bytes[1];
  m.length = static_cast<int32_t>(BH::getUInt(bytes, 2, 2));
  size_t header = 4;
  if (isRequestOrResponse(m.code)) {
    if (bytes.size() < 5) throw FormatError("Invalid EAP packet: the type is missing");
    m.type = bytes[4];
    header = 5;
    if (isTlsType(m.type)) {
      if (bytes.size() < 6) throw FormatError("Invalid EAP packet: the TLS flags are missing");
      m.tlsForm = true;
      m.flags = bytes[5];
      header = 6;
      if (m.flags & kFlagLength) {
        if (bytes.size() < 10) throw FormatError("Invalid EAP packet: the TLS Message Length is missing");
        m.tlsMessageLength = static_cast<int32_t>(BH::getUInt(bytes, 6, 4));
        header = 10;
      }
      m.moreFragments = (m.flags & kFlagMoreFragments) != 0;
    }
  }
  m.headerLength = static_cast<int32_t>(header);
  const auto length = static_cast<size_t>(m.length);
  if (length > header) {
    if (bytes.size() < length) throw FormatError("Invalid packet (1)!");
    m.data.assign(bytes.begin() + static_cast<ptrdiff_t>(header), bytes.begin() + static_cast<ptrdiff_t>(length));
  }
  return m;
}

std::vector<uint8_t> EAPMessage::toBytes() const {
  std::vector<uint8_t> out{code, identifier, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (!isRequestOrResponse(code)) return out;
  out.push_back(type);
  if (!isTlsType(type)) return out;
  out.push_back(flags);
  if (flags & kFlagLength) {
    const auto n = static_cast<uint32_t>(tlsMessageLength);
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
  }
  return out;
}

std::vector<uint8_t> EAPMessage::toBytesWithData() {
  const size_t header = toBytes().size();
  if (data.size() > kMaxLength - header)
    throw RangeError(fmt::format("An EAP packet cannot exceed {} octets", kMaxLength));
  length = static_cast<int32_t>(header + data.size());
  std::vector<uint8_t> out = toBytes();
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<RadiusAttribute> EAPMessage::toRadiusAttributes(std::span<const uint8_t> eapBytes) {
  std::vector<RadiusAttribute> out;
  for (size_t at = 0; at < eapBytes.size(); at += RadiusAttribute::kMaxValueLength)
    out.emplace_back(RadiusAttributeType::EAP_MESSAGE,
                     eapBytes.subspan(at, std::min(RadiusAttribute::kMaxValueLength, eapBytes.size() - at)));
  return out;
}

std::string EAPMessage::tlsFlagToString() const {
  std::string s;
  auto word = [&s](std::string_view w) {
    if (!s.empty()) s += ' ';
    s += w;
  };
  if (flags & kFlagLength) word("LENGTH");
  if (flags & kFlagMoreFragments) word("MORE_FRAGMENTS");
  if (flags & kFlagStart) word("START");
  if (flags & 0x07) word(fmt::format("VERSION {}", flags & 0x07));
  return s;
}

std::string EAPMessage::toString() const {
  std::string s = fmt::format("EAP code {} ({}) id {} length {} type {} ({})", codeText(code), code, identifier, length,
                              typeText(type), type);
  if (type == static_cast<uint8_t>(EAPAuthType::Identity)) s += fmt::format(" '{}'", printable(data));
  s += ' ';
  if (tlsForm) {
    s += fmt::format("TlsFlags {} ", tlsFlagToString());
    if (flags & kFlagLength) s += fmt::format("TlsLength {}", tlsMessageLength);
  }
  return s;
}

}  // namespace asx::NaxRadius

/*
 * Holds a RADIUS packet in two forms side by side: the octets in encoded_, and the attribute list
 * with the offsets of the Message-Authenticator values. Parsing fills both from one walk over a
 * received datagram, while SetAttribute appends to both and rewrites the Length field. The signing
 * and checking methods share messageAuthenticatorOver, which computes the HMAC without changing
 * the packet. On an answer the HMAC must be written before SetAuthenticator runs, because the
 * Response Authenticator is computed over the octets as they stand at that moment.
 */
#include "radiusgw/RadiusPacket.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "radiusgw/BH.h"
#include "radiusgw/EAPMessage.h"
#include "radiusgw/Utils.h"

namespace asx::NaxRadius {

namespace {

constexpr size_t kAuthenticatorOffset = 4;
constexpr size_t kMessageAuthenticatorLength = 18;
// Takes the place of the 16 value octets while the HMAC is computed, so checking needs neither a
// copy nor a change of encoded_.
const uint8_t kZeros[16] = {};

}  // namespace

RadiusPacket::RadiusPacket(std::span<const uint8_t> datagram) {
  // Set before parsing because parse clears the flag on a fault and has no line that sets it.
  valid_ = true;
  parse(datagram);
}

void RadiusPacket::parse(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderLength || datagram.size() > kMaxLength) {
    valid_ = false;
    return;
  }
  code_ = static_cast<RadiusCode>(datagram[0]);
  identifier_ = datagram[1];
  length_ = static_cast<uint16_t>(BH::getUInt(datagram, 2, 2));
  // A Length below the datagram's size passes: Length 30 on 40 octets keeps 30. Both bounds are
  // needed, since the copy below reads length_ octets and the walk starts at octet 20.
  if (length_ > datagram.size() || length_ < kHeaderLength) {
    valid_ = false;
    return;
  }
  std::copy_n(datagram.begin() + kAuthenticatorOffset, authenticator_.size(), authenticator_.begin());
  encoded_.assign(datagram.begin(), datagram.begin() + length_);
  const std::span<const uint8_t> packet(encoded_);
  for (size_t pos = kHeaderLength; pos < packet.size();) {
    // The count is tested before an attribute is added, so a 201st one makes the packet invalid
    // while the first 200 stay listed.
    if (packet.size() - pos < 2 || attributes_.size() == kMaxAttributes) {
      valid_ = false;
      return;
    }
    const size_t len = packet[pos + 1];
    // The length octet counts the type and itself. A value of 0 would keep pos in place forever,
    // and 0 or 1 would make len - 2 wrap around.
    if (len < 2 || len > packet.size() - pos) {
      valid_ = false;
      return;
    }
    const auto type = static_cast<RadiusAttributeType>(packet[pos]);
    attributes_.emplace_back(type, packet.subspan(pos + 2, len - 2));
    // Records where the value starts, which puts the attribute's length octet at offset - 1. The
    // signing and checking methods read it there.
    if (type == RadiusAttributeType::MESSAGE_AUTHENTICATOR) messageAuthenticatorOffsets_.push_back(pos + 2);
    pos += len;
  }
}

RadiusPacket::RadiusPacket(RadiusCode code, uint8_t identifier)
    : code_(code), identifier_(identifier), length_(kHeaderLength), encoded_(kHeaderLength, 0) {
  encoded_[0] = static_cast<uint8_t>(code);
  encoded_[1] = identifier;
  writeLength();
}

void RadiusPacket::writeLength() {
  // The cast loses nothing because the builders refuse to grow past 4096 octets. The high octet
  // goes first: 4096 is written as 0x10, 0x00.
  length_ = static_cast<uint16_t>(encoded_.size());
  encoded_[2] = static_cast<uint8_t>(length_ >> 8);
  encoded_[3] = static_cast<uint8_t>(length_);
}

void RadiusPacket::SetAttribute(const RadiusAttribute& attribute) {
  if (messageAuthenticatorAppended_)
    throw Error("A RADIUS attribute cannot follow the Message-Authenticator that covers the packet");
  const auto bytes = attribute.encoded();
  // Tested before anything changes, so a refused attribute leaves the list and the octets as they
  // were. With 3845 octets in place 251 are left, and an attribute of 255 is refused.
  if (bytes.size() > kMaxLength - encoded_.size())
    throw RangeError(fmt::format("A RADIUS packet cannot exceed {} octets", kMaxLength));
  if (attribute.type() == RadiusAttributeType::MESSAGE_AUTHENTICATOR)
    messageAuthenticatorOffsets_.push_back(encoded_.size() + 2);
  encoded_.insert(encoded_.end(), bytes.begin(), bytes.end());
  attributes_.push_back(attribute);
  writeLength();
}

const RadiusAttribute* RadiusPacket::getAttribute(RadiusAttributeType type) const {
  for (const auto& a : attributes_)
    if (a.type() == type) return &a;
  return nullptr;
}

std::optional<std::vector<uint8_t>> RadiusPacket::getState() const {
  const RadiusAttribute* a = getAttribute(RadiusAttributeType::STATE);
  if (a == nullptr) return std::nullopt;
  return std::vector<uint8_t>(a->value().begin(), a->value().end());
}

Authenticator RadiusPacket::messageAuthenticatorOver(std::string_view secret, size_t valueOffset,
                                                     const std::optional<Authenticator>& requestAuthenticator) const {
  const std::span<const uint8_t> p(encoded_);
  const std::span<const uint8_t> auth =
      requestAuthenticator ? std::span<const uint8_t>(*requestAuthenticator) : p.subspan(kAuthenticatorOffset, 16);
  // Five pieces stand for the packet: octets 0-3, the authenticator, the attributes before the
  // value, 16 zeros, and what follows the value. A Message-Authenticator placed first has
  // valueOffset 22, so the third piece is its type and length octets. At least 16 octets must
  // follow valueOffset; callers make sure of that by adding them or testing for length 18.
  return Utils::hmacMd5(BH::octets(secret),
                        {p.first(kAuthenticatorOffset), auth, p.subspan(kHeaderLength, valueOffset - kHeaderLength),
                         std::span<const uint8_t>(kZeros), p.subspan(valueOffset + 16)});
}

void RadiusPacket::SetMessageAuthenticator(std::string_view secret,
                                           const std::optional<Authenticator>& requestAuthenticator) {
  if (messageAuthenticatorAppended_) throw Error("The packet already holds its Message-Authenticator");
  if (kMaxLength - encoded_.size() < kMessageAuthenticatorLength)
    throw RangeError(fmt::format("A RADIUS packet cannot exceed {} octets", kMaxLength));
  const size_t valueOffset = encoded_.size() + 2;
  encoded_.push_back(static_cast<uint8_t>(RadiusAttributeType::MESSAGE_AUTHENTICATOR));
  encoded_.push_back(static_cast<uint8_t>(kMessageAuthenticatorLength));
  encoded_.insert(encoded_.end(), 16, 0);
  // The HMAC covers the Length field, so Length has to include the new 18 octets before the
  // computation.
  writeLength();
  const Authenticator mac = messageAuthenticatorOver(secret, valueOffset, requestAuthenticator);
  std::copy(mac.begin(), mac.end(), encoded_.begin() + static_cast<ptrdiff_t>(valueOffset));
  messageAuthenticatorOffsets_.push_back(valueOffset);
  messageAuthenticatorAppended_ = true;
}

void RadiusPacket::SignMessageAuthenticator(std::string_view secret, const Authenticator& requestAuthenticator) {
  // The octet before the value is the attribute's length, which is 18 for a value of 16 octets.
  if (messageAuthenticatorOffsets_.empty() || encoded_[messageAuthenticatorOffsets_.front() - 1] !=
                                                  kMessageAuthenticatorLength)
    throw Error("The packet holds no Message-Authenticator of 16 octets to sign");
  const size_t at = messageAuthenticatorOffsets_.front();
  const Authenticator mac = messageAuthenticatorOver(secret, at, requestAuthenticator);
  std::copy(mac.begin(), mac.end(), encoded_.begin() + static_cast<ptrdiff_t>(at));
  // The first listed entry matches the first offset because both follow packet order. One appended
  // by SetMessageAuthenticator has no list entry to update.
  for (RadiusAttribute& a : attributes_)
    if (a.type() == RadiusAttributeType::MESSAGE_AUTHENTICATOR) {
      a = RadiusAttribute(RadiusAttributeType::MESSAGE_AUTHENTICATOR, mac);
      break;
    }
}

void RadiusPacket::SetAuthenticator(std::string_view secret, const std::optional<Authenticator>& given) {
  // Collected in a local first, so the cases that throw leave the header, authenticator_ and
  // valid_ unchanged.
  Authenticator a{};
  switch (code_) {
    case RadiusCode::ACCESS_REQUEST:
    case RadiusCode::SERVER_STATUS:
      a = given ? *given : Utils::AccessRequestAuthenticator();
      break;
    case RadiusCode::ACCESS_ACCEPT:
    case RadiusCode::ACCESS_REJECT:
    case RadiusCode::ACCESS_CHALLENGE:
    case RadiusCode::ACCOUNTING_RESPONSE:
      if (!given) throw ArgumentError("requestAuthenticator: an answer's authenticator needs the request's");
      a = Utils::ResponseAuthenticator(encoded_, *given, secret);
      break;
    case RadiusCode::ACCOUNTING_REQUEST:
      // Computed from the packet itself and the secret; a given authenticator is not used here.
      a = Utils::AccountingRequestAuthenticator(encoded_, secret);
      break;
    default:
      throw RangeError(fmt::format("code: no authenticator is defined for RADIUS code {}", codeName(code_)));
  }
  authenticator_ = a;
  std::copy(a.begin(), a.end(), encoded_.begin() + kAuthenticatorOffset);
  valid_ = true;
}

bool RadiusPacket::verifyMessageAuthenticator(std::string_view secret,
                                              const std::optional<Authenticator>& requestAuthenticator) const {
  if (messageAuthenticatorOffsets_.size() != 1) return false;
  const size_t at = messageAuthenticatorOffsets_.front();
  if (encoded_[at - 1] != kMessageAuthenticatorLength) return false;
  const Authenticator mac = messageAuthenticatorOver(secret, at, requestAuthenticator);
  return BH::equals(encoded_, at, mac, 0, mac.size());
}

bool RadiusPacket::verifyResponseAuthenticator(const Authenticator& requestAuthenticator,
                                               std::string_view secret) const {
  // A datagram refused for its size or Length leaves encoded_ empty, with no authenticator to
  // compare.
  if (encoded_.size() < kHeaderLength) return false;
  const Authenticator expected = Utils::ResponseAuthenticator(encoded_, requestAuthenticator, secret);
  return BH::equals(encoded_, kAuthenticatorOffset, expected, 0, expected.size());
}

bool RadiusPacket::verifyAccountingRequestAuthenticator(std::string_view secret) const {
  if (encoded_.size() < kHeaderLength) return false;
  const Authenticator expected = Utils::AccountingRequestAuthenticator(encoded_, secret);
  return BH::equals(encoded_, kAuthenticatorOffset, expected, 0, expected.size());
}

void RadiusPacket::dump(const LogDispatcher& log, std::string_view peer, std::chrono::system_clock::time_point arrival,
                        bool attributeDump) const {
  if (!log.admits(7)) return;
  std::string prefix;
  if (!peer.empty())
    prefix = fmt::format("{} {} ", getAttribute(RadiusAttributeType::MESSAGE_AUTHENTICATOR) ? "<-" : "->", peer);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - arrival);
  ASX_LOG(log, 7,
          fmt::format("{}RadiusPacket #{}, type {}, processTime: {} ms, attributes: {}, authenticator: {}", prefix,
                      identifier_, codeName(code_), std::max<int64_t>(0, elapsed.count()), attributes_.size(),
                      BH::hexDashed(authenticator_)));
  if (!attributeDump) return;
  for (const auto& a : attributes_) {
    std::string vendor;
    if (a.type() == RadiusAttributeType::VENDOR_SPECIFIC)
      vendor = fmt::format(" vendor: {},", BH::getUInt(a.value(), 0, 4));
    ASX_LOG(log, 7,
            fmt::format("  Type {}, length {},{}  {}", attributeTypeName(a.type()), a.length(), vendor,
                        BH::hexDashed(a.value())));
  }
  // Comes last, so the summary and attribute lines are already logged when a malformed EAP message
  // throws.
  if (const auto eap = EAPMessage::fromRadiusPacket(*this))
    ASX_LOG(log, 7, fmt::format("    EAP ({} bytes) {}", eap->headerLength, eap->toString()));
}

}  // namespace asx::NaxRadius

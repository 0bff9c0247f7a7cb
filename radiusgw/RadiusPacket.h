#pragma once
// A RADIUS packet (RFC 2865 section 3): parsed from a received datagram with
// its validity rules, or built octet by octet for an answer or a relayed
// request. The encoded form is at all times the packet as it will be sent.
//
// Building an answer: construct, SetAttribute for each attribute,
// SetMessageAuthenticator with the request's authenticator, then
// SetAuthenticator (the Response Authenticator covers the HMAC). A relayed
// Access-Request gets SetAuthenticator first, its attributes, then
// SetMessageAuthenticator without a request authenticator.
//
// A packet belongs to one thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "radiusgw/RadiusAttribute.h"
#include "radiusgw/RadiusTypes.h"

namespace asx {
class LogDispatcher;
}

namespace asx::NaxRadius {

class RadiusPacket {
 public:
  static constexpr size_t kHeaderLength = 20;
  static constexpr size_t kMaxLength = 4096;
  // More attributes than this make a received packet invalid: bounds the
  // work of every later walk over the list.
  static constexpr size_t kMaxAttributes = 200;

  // Parses a datagram; never throws for its content. Invalid (Valid() false):
  // fewer than 20 or more than 4096 octets, a Length field below 20 or above
  // the datagram's size, an attribute length below 2, an attribute that runs
  // past Length, one stray octet at the end, or more than kMaxAttributes
  // attributes. Octets after Length are ignored. The attributes read before
  // a fault stay in the list.
  explicit RadiusPacket(std::span<const uint8_t> datagram);
  // A 20-octet packet: Length 20, authenticator of zeros, no attributes; not
  // Valid until SetAuthenticator.
  RadiusPacket(RadiusCode code, uint8_t identifier);

  bool Valid() const { return valid_; }
  RadiusCode code() const { return code_; }
  uint8_t identifier() const { return identifier_; }
  uint16_t length() const { return length_; }  // the Length field
  const Authenticator& authenticator() const { return authenticator_; }
  // In packet order; a Message-Authenticator added by SetMessageAuthenticator is not listed.
  const std::vector<RadiusAttribute>& attributes() const { return attributes_; }
  std::span<const uint8_t> encoded() const { return encoded_; }

  // Appends the attribute to the list and to the encoded packet and updates
  // Length. Throws RangeError when the packet would exceed 4096 octets, and
  // Error after SetMessageAuthenticator (the HMAC must cover every attribute).
  void SetAttribute(const RadiusAttribute& attribute);
  // The first attribute of the type in list order, or null.
  const RadiusAttribute* getAttribute(RadiusAttributeType type) const;
  // The value of the first State (24) attribute, or none.
  std::optional<std::vector<uint8_t>> getState() const;

  // Appends a Message-Authenticator (RFC 3579 section 3.2): HMAC-MD5 keyed
  // with the secret over the packet with the attribute's value zero and, for
  // an answer, octets 4-19 holding requestAuthenticator; for a request (none
  // given) over the packet as it is, whose Authenticator must be in place.
  // Throws RangeError past 4096 octets and Error when one was already added.
  void SetMessageAuthenticator(std::string_view secret, const std::optional<Authenticator>& requestAuthenticator);
  // Signs an answer whose first listed Message-Authenticator (of 16 octets,
  // e.g. added first with SetAttribute) is in place: writes the HMAC over the
  // packet with that value zero and octets 4-19 holding requestAuthenticator
  // into it, in the encoded packet and in the list. Throws Error without such
  // an attribute. Call before SetAuthenticator.
  void SignMessageAuthenticator(std::string_view secret, const Authenticator& requestAuthenticator);
  // Writes the Authenticator by code and makes the packet Valid:
  // Access-Request and Status-Server: the given one, else random;
  // Access-Accept, -Reject, -Challenge and Accounting-Response: the Response
  // Authenticator over the given request authenticator (ArgumentError without
  // one); Accounting-Request: the Accounting Request Authenticator. Any other
  // code throws RangeError.
  void SetAuthenticator(std::string_view secret, const std::optional<Authenticator>& given);

  // True when the packet holds a Message-Authenticator attribute.
  bool hasMessageAuthenticator() const { return !messageAuthenticatorOffsets_.empty(); }
  // True when the packet holds exactly one Message-Authenticator, of 16
  // octets, whose value is the HMAC over the packet as described for
  // SetMessageAuthenticator (requestAuthenticator: given for an answer, none
  // for a request). Compared in constant time.
  bool verifyMessageAuthenticator(std::string_view secret,
                                  const std::optional<Authenticator>& requestAuthenticator = std::nullopt) const;
  // True when the Authenticator is the Response Authenticator of this answer
  // to a request with requestAuthenticator. Compared in constant time.
  bool verifyResponseAuthenticator(const Authenticator& requestAuthenticator, std::string_view secret) const;
  // True when the Authenticator is the Accounting Request Authenticator.
  bool verifyAccountingRequestAuthenticator(std::string_view secret) const;

  // Level-7 lines: the summary (with "<-"/"->" and the peer when peer is not
  // empty); with attributeDump also one line per attribute and the EAP
  // message carried in EAP-Message attributes. Values show as hexadecimal,
  // so a User-Password shows only hidden. Throws FormatError when the
  // EAP-Message attributes hold a malformed EAP message.
  void dump(const LogDispatcher& log, std::string_view peer, std::chrono::system_clock::time_point arrival,
            bool attributeDump) const;

 private:
  void parse(std::span<const uint8_t> datagram);
  void writeLength();
  Authenticator messageAuthenticatorOver(std::string_view secret, size_t valueOffset,
                                         const std::optional<Authenticator>& requestAuthenticator) const;

  RadiusCode code_{0};
  uint8_t identifier_ = 0;
  uint16_t length_ = 0;
  Authenticator authenticator_{};
  std::vector<RadiusAttribute> attributes_;
  std::vector<uint8_t> encoded_;
  // Where the value of each Message-Authenticator starts in encoded_, listed or appended.
  std::vector<size_t> messageAuthenticatorOffsets_;
  bool messageAuthenticatorAppended_ = false;
  bool valid_ = false;
};

}  // namespace asx::NaxRadius

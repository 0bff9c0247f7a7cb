#pragma once
// TLS records and handshake messages as the EAP-TTLS relay reads and writes
// them (RFC 5246 sections 6.2.1 and 7.4): pure functions over octets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asx::NaxRadius {

class TlsHandshake {
 public:
  enum class HandshakeType : uint8_t {
    None = 0,
    ClientHello = 1,
    ServerHello = 2,
    Certificate = 11,
    ServerKeyExchange = 12,
    CertificateRequest = 13,
    HelloDone = 14,
    ClientKeyExchange = 16,
  };
  static constexpr uint8_t kContentHandshake = 22;
  static constexpr size_t kRecordHeader = 5;
  static constexpr size_t kMaxFragment = 16384;  // RFC 5246 section 6.2.1

  // The fragment of the first complete record at the start of bytes; empty
  // when fewer than 5 octets are given or the fragment is cut short. Content
  // type and version are not looked at.
  static std::vector<uint8_t> TlsRecordLayerUnwrap(std::span<const uint8_t> bytes);
  // message in handshake records (22, 3, 3, length): one record, or several
  // of at most kMaxFragment octets for a longer message.
  static std::vector<uint8_t> TlsRecordLayerWrap(std::span<const uint8_t> message);
  // The handshake message at pos (header included) and pos moved past it;
  // empty when fewer than 4 octets remain. Throws FormatError when the
  // message's length runs past the end.
  static std::vector<uint8_t> getHandshakePacket(std::span<const uint8_t> fragment, size_t& pos);
  // The message's type; None for an empty message or a type not listed above
  // (ClientKeyExchange included).
  static HandshakeType getHandshakeType(std::span<const uint8_t> message);
  static std::string typeName(HandshakeType type);

  struct ServerHello {
    uint16_t version = 0;
    std::vector<uint8_t> random;  // 32 octets
    std::vector<uint8_t> sessionId;
    uint16_t cipherSuite = 0;
    uint8_t compressionMethod = 0;

    // Parsed from the message at start; consumed grows by the message's
    // length. None when the type octet is not 2; FormatError when the
    // message is too short for its fields.
    static std::optional<ServerHello> fromBytes(std::span<const uint8_t> bytes, size_t start, size_t& consumed);
    // "ServerHello version 0303 cipherSuite C030 compressionMethod 00 sessionID AB-.. random 01-..".
    std::string toString() const;
  };

  struct Certificate {
    uint32_t listLength = 0;
    std::vector<std::vector<uint8_t>> certificates;  // DER

    // As ServerHello::fromBytes, for type 11. At most kMaxCertificates are read.
    static std::optional<Certificate> fromBytes(std::span<const uint8_t> bytes, size_t start, size_t& consumed);
    // "Certificates <list length> 'CN=a' 'CN=b'": each subject as RFC 2253
    // text; a certificate that does not parse gives an empty name.
    std::string toString() const;
  };
  static constexpr size_t kMaxCertificates = 16;

  // The server flight with every handshake message in a record of its own:
  // the fragments of consecutive handshake records are joined and cut at the
  // message boundaries; other records are kept as they are. None when bytes
  // do not start with a complete record. Throws FormatError for a later
  // record cut short, or a handshake message cut short by the end of the
  // handshake octets or by another kind of record.
  struct Rewrapped {
    std::vector<uint8_t> bytes;
    std::string summary;               // "ServerHello (93) Certificate (1432) ..." (length with header)
    std::vector<std::string> details;  // the texts of the ServerHello and Certificate messages, in order
  };
  static std::optional<Rewrapped> rewrap(std::span<const uint8_t> bytes);
};

}  // namespace asx::NaxRadius

/*
 * Reads and writes TLS records and the handshake messages inside them, and recuts a server flight
 * so that a handshake message never shares a record with another. rewrap drives the rest: it joins
 * the fragments of handshake records, cuts whole messages with getHandshakePacket, describes them
 * through the ServerHello and Certificate parsers and wraps them again with TlsRecordLayerWrap. No
 * state is kept between calls; positions travel in pos and consumed. Lengths are checked before
 * the octets they cover are read, and broken framing mostly ends in a FormatError, while input too
 * short to begin with gives an empty result.
 */
#include "radiusgw/TlsHandshake.h"

#include <openssl/x509.h>

#include <fmt/format.h>

#include "common/tls/OpenSslPtr.h"
#include "common/util/Error.h"
#include "radiusgw/BH.h"

namespace asx::NaxRadius {

namespace {

constexpr size_t kHandshakeHeader = 4;

// Big-endian, so 00 05 98 gives 1432. Nothing is checked here: the caller must know that pos + 3
// octets are present.
size_t get24(std::span<const uint8_t> b, size_t pos) {
  return (size_t{b[pos]} << 16) | (size_t{b[pos + 1]} << 8) | b[pos + 2];
}

// end is one past the last octet needed, so a span of exactly that size passes.
void require(std::span<const uint8_t> b, size_t end, const char* what) {
  if (end > b.size()) throw FormatError(fmt::format("TLS {} too short", what));
}

// The RFC 2253 text of a DER certificate's subject; empty when it does not parse.
std::string subjectOf(const std::vector<uint8_t>& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and der stays as it was.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where they could be taken
    // for the result of a later call.
    openSslErrors();
    return {};
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer and has no closing zero, so the text is copied by length
  // before out is freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<uint8_t> TlsHandshake::TlsRecordLayerUnwrap(std::span<const uint8_t> bytes) {
  // Must come first: with fewer than 5 octets the subtraction below would wrap round to a huge
  // number.
  if (bytes.size() < kRecordHeader) return {};
  const size_t length = BH::getUInt(bytes, 3, 2);
  if (bytes.size() - kRecordHeader < length) return {};
  return {bytes.begin() + kRecordHeader, bytes.begin() + kRecordHeader + static_cast<std::ptrdiff_t>(length)};
}

std::vector<uint8_t> TlsHandshake::TlsRecordLayerWrap(std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + kRecordHeader * (1 + message.size() / kMaxFragment));
  size_t pos = 0;
  // The body runs at least once, so an empty message still gives one record with length 0. A
  // message of 16385 octets gives two, of 16384 and 1; one of exactly 16384 gives a single record.
  do {
    const size_t n = std::min(kMaxFragment, message.size() - pos);
    out.insert(out.end(), {kContentHandshake, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(pos),
               message.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < message.size());
  return out;
}

std::vector<uint8_t> TlsHandshake::getHandshakePacket(std::span<const uint8_t> fragment, size_t& pos) {
  // The first test guards the subtraction in the second. pos is left alone here and when the call
  // throws, so a caller sees progress only for a whole message.
  if (pos >= fragment.size() || fragment.size() - pos < kHandshakeHeader) return {};
  const size_t total = kHandshakeHeader + get24(fragment, pos + 1);
  if (fragment.size() - pos < total) throw FormatError("TLS handshake message runs past its record");
  std::vector<uint8_t> out(fragment.begin() + static_cast<std::ptrdiff_t>(pos),
                           fragment.begin() + static_cast<std::ptrdiff_t>(pos + total));
  pos += total;
  return out;
}

TlsHandshake::HandshakeType TlsHandshake::getHandshakeType(std::span<const uint8_t> message) {
  if (message.empty()) return HandshakeType::None;
  // Casting only listed values means that an unknown octet from the wire never becomes an
  // enumerator without a name.
  switch (message[0]) {
    case 1: case 2: case 11: case 12: case 13: case 14:
      return static_cast<HandshakeType>(message[0]);
    default:
      return HandshakeType::None;
  }
}

std::string TlsHandshake::typeName(HandshakeType type) {
  switch (type) {
    case HandshakeType::ClientHello: return "ClientHello";
    case HandshakeType::ServerHello: return "ServerHello";
    case HandshakeType::Certificate: return "Certificate";
    case HandshakeType::ServerKeyExchange: return "ServerKeyExchange";
    case HandshakeType::CertificateRequest: return "CertificateRequest";
    case HandshakeType::HelloDone: return "HelloDone";
    case HandshakeType::ClientKeyExchange: return "ClientKeyExchange";
    case HandshakeType::None: break;
  }
  return "None";
}

std::optional<TlsHandshake::ServerHello> TlsHandshake::ServerHello::fromBytes(std::span<const uint8_t> bytes,
                                                                             size_t start, size_t& consumed) {
  // start is tested before the octet is read and before subspan, which is undefined for an offset
  // past the end. On this return consumed is unchanged.
  if (start >= bytes.size() || bytes[start] != static_cast<uint8_t>(HandshakeType::ServerHello)) return std::nullopt;
  const std::span<const uint8_t> m = bytes.subspan(start);
  require(m, kHandshakeHeader, "ServerHello");
  const size_t total = kHandshakeHeader + get24(m, 1);
  require(m, total, "ServerHello");
  const std::span<const uint8_t> msg = m.first(total);
  // Added to, not set, and done before the fields are checked, so consumed may have grown even
  // when the call throws.
  consumed += total;
  // 39 octets reach through the session id length: 4 of header, 2 of version, 32 of random and 1
  // for the length itself.
  require(msg, 39, "ServerHello");
  ServerHello h;
  h.version = static_cast<uint16_t>(BH::getUInt(msg, 4, 2));
  h.random.assign(msg.begin() + 6, msg.begin() + 38);
  const size_t idLength = msg[38];
  // The session id is followed by two octets of cipher suite and one of compression method. With a
  // 32 octet id the message needs 39 + 32 + 3 = 74 octets; whatever comes after is not read.
  require(msg, 39 + idLength + 3, "ServerHello");
  h.sessionId.assign(msg.begin() + 39, msg.begin() + 39 + static_cast<std::ptrdiff_t>(idLength));
  h.cipherSuite = static_cast<uint16_t>(BH::getUInt(msg, 39 + idLength, 2));
  h.compressionMethod = msg[39 + idLength + 2];
  return h;
}

std::string TlsHandshake::ServerHello::toString() const {
  return fmt::format("ServerHello version {:04X} cipherSuite {:04X} compressionMethod {:02X} sessionID {} random {}",
                     version, cipherSuite, compressionMethod, BH::hexDashed(sessionId), BH::hexDashed(random));
}

std::optional<TlsHandshake::Certificate> TlsHandshake::Certificate::fromBytes(std::span<const uint8_t> bytes,
                                                                             size_t start, size_t& consumed) {
  if (start >= bytes.size() || bytes[start] != static_cast<uint8_t>(HandshakeType::Certificate)) return std::nullopt;
  const std::span<const uint8_t> m = bytes.subspan(start);
  require(m, kHandshakeHeader, "Certificate");
  const size_t total = kHandshakeHeader + get24(m, 1);
  require(m, total, "Certificate");
  const std::span<const uint8_t> msg = m.first(total);
  consumed += total;
  require(msg, 7, "Certificate");
  Certificate c;
  c.listLength = static_cast<uint32_t>(get24(msg, 4));
  // Entries start after the 4 octet header and the 3 octet list length. pos grows by at least 3
  // each time, so the loop ends even when the lengths are 0.
  for (size_t pos = 7; pos < total;) {
    // A 17th certificate makes the whole message fail; it is not silently left out.
    if (c.certificates.size() == kMaxCertificates) throw FormatError("TLS Certificate: too many certificates");
    require(msg, pos + 3, "Certificate");
    const size_t n = get24(msg, pos);
    require(msg, pos + 3 + n, "Certificate");
    c.certificates.emplace_back(msg.begin() + static_cast<std::ptrdiff_t>(pos + 3),
                                msg.begin() + static_cast<std::ptrdiff_t>(pos + 3 + n));
    pos += 3 + n;
  }
  return c;
}

std::string TlsHandshake::Certificate::toString() const {
  std::string out = fmt::format("Certificates {} ", listLength);
  for (const auto& der : certificates) out += "'" + subjectOf(der) + "' ";
  // The text ends in a space even for an empty list, so there is always one to remove.
  out.pop_back();
  return out;
}

std::optional<TlsHandshake::Rewrapped> TlsHandshake::rewrap(std::span<const uint8_t> bytes) {
  // The same shortage in a later record throws below; here it means that the input is not a flight
  // of records at all, and the caller gets nothing instead.
  if (bytes.size() < kRecordHeader || bytes.size() - kRecordHeader < BH::getUInt(bytes, 3, 2)) return std::nullopt;
  Rewrapped r;
  std::vector<uint8_t> pending;  // handshake octets not yet cut into messages
  auto cutMessages = [&] {
    size_t pos = 0;
    // The header must be complete before its length is read. With both tests passed,
    // getHandshakePacket can neither return empty nor throw.
    while (pending.size() - pos >= kHandshakeHeader &&
           pending.size() - pos >= kHandshakeHeader + get24(pending, pos + 1)) {
      const std::vector<uint8_t> message = getHandshakePacket(pending, pos);
      const HandshakeType type = getHandshakeType(message);
      r.summary += fmt::format("{} ({}) ", typeName(type), message.size());
      size_t consumed = 0;
      // The type octet has just been matched, so fromBytes returns a value or throws, and the
      // result can be dereferenced.
      if (type == HandshakeType::ServerHello) r.details.push_back(ServerHello::fromBytes(message, 0, consumed)->toString());
      if (type == HandshakeType::Certificate) r.details.push_back(Certificate::fromBytes(message, 0, consumed)->toString());
      const std::vector<uint8_t> wrapped = TlsRecordLayerWrap(message);
      r.bytes.insert(r.bytes.end(), wrapped.begin(), wrapped.end());
    }
    // Keeps the start of an unfinished message for the next record. If 180 octets hold an 80 octet
    // message and the first 100 of a 600 octet one, 100 stay and the second is cut once 500 more
    // arrive.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  };
  for (size_t pos = 0; pos < bytes.size();) {
    const std::span<const uint8_t> rest = bytes.subspan(pos);
    if (rest.size() < kRecordHeader) throw FormatError("TLS record header cut short");
    const size_t length = BH::getUInt(rest, 3, 2);
    require(rest, kRecordHeader + length, "record");
    const std::span<const uint8_t> fragment = rest.subspan(kRecordHeader, length);
    if (rest[0] == kContentHandshake) {
      pending.insert(pending.end(), fragment.begin(), fragment.end());
      cutMessages();
    } else {
      // The kept octets would otherwise be joined to data from beyond this record, and the order
      // of the output would change.
      if (!pending.empty()) throw FormatError("TLS handshake message cut short by another record");
      r.bytes.insert(r.bytes.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(kRecordHeader + length));
    }
    pos += kRecordHeader + length;
  }
  if (!pending.empty()) throw FormatError("TLS handshake message cut short");
  // Drops the space after the last entry; there is none when the flight held no handshake message.
  if (!r.summary.empty()) r.summary.pop_back();
  return r;
}

}  // namespace asx::NaxRadius

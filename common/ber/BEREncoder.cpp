#include "common/ber/BEREncoder.h"

#include <vector>

#include "common/util/Error.h"

namespace asx {

namespace {

std::unique_ptr<Asn1Node> primitive(uint8_t tagByte, std::span<const uint8_t> content) {
  auto node = std::make_unique<Asn1Node>();
  node->setTagByte(tagByte);
  node->SetData(content);
  return node;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void checkTagNumber(uint8_t tagNumber) {
  if (tagNumber > 30) throw RangeError("BER tag number above 30: " + std::to_string(tagNumber));
}

std::vector<uint8_t> integerOctets(uint32_t value) {
  std::vector<uint8_t> octets;
  octets.reserve(5);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<uint8_t>(value >> shift);
    if (!octets.empty() || b != 0 || shift == 0) octets.push_back(b);
  }
  if (octets.front() & 0x80) octets.insert(octets.begin(), 0x00);
  return octets;
}

}  // namespace

std::unique_ptr<Asn1Node> BEREncoder::createSequence(bool constructed) {
  auto node = std::make_unique<Asn1Node>();
  node->setTagByte(constructed ? 0x30 : 0x10);
  return node;
}

std::unique_ptr<Asn1Node> BEREncoder::createApplication(uint8_t tagNumber) {
  checkTagNumber(tagNumber);
  auto node = std::make_unique<Asn1Node>();
  node->setTagByte(static_cast<uint8_t>(0x60 | tagNumber));
  return node;
}

std::unique_ptr<Asn1Node> BEREncoder::createInt(uint32_t value) { return primitive(0x02, integerOctets(value)); }

std::unique_ptr<Asn1Node> BEREncoder::createEnum(uint32_t value) { return primitive(0x0A, integerOctets(value)); }

std::unique_ptr<Asn1Node> BEREncoder::createOctetString(std::string_view text) {
  return primitive(0x04, bytesOf(text));
}

std::unique_ptr<Asn1Node> BEREncoder::createBinary(std::span<const uint8_t> bytes) { return primitive(0x04, bytes); }

std::unique_ptr<Asn1Node> BEREncoder::createContextSpecific(std::string_view text, uint8_t tagNumber) {
  checkTagNumber(tagNumber);
  return primitive(static_cast<uint8_t>(0x80 | tagNumber), bytesOf(text));
}

}  // namespace asx

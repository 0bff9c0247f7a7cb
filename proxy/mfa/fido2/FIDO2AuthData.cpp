#include "proxy/mfa/fido2/FIDO2AuthData.h"

#include "common/util/Error.h"

namespace asx {

namespace {

constexpr size_t kFixedBytes = 37;          // RP ID hash, flags, counter
constexpr size_t kAttestedHeaderBytes = 18;  // AAGUID and credential ID length

[[noreturn]] void malformed() { throw Error("FIDO2 authenticator data malformed"); }

class Walker {
 public:
  Walker(const std::vector<uint8_t>& d, size_t pos) : d_(d), pos_(pos) {}
  bool atEnd() const { return pos_ == d_.size(); }
  size_t remaining() const { return d_.size() - pos_; }

  void item(int depth) {
    if (depth > FIDO2AuthData::kMaxDepth || atEnd()) malformed();
    const uint8_t initial = d_[pos_++];
    const int major = initial >> 5;
    const uint64_t value = argument(initial & 0x1f);
    switch (major) {
      case 2:
      case 3:
        if (value > remaining()) malformed();
        pos_ += static_cast<size_t>(value);
        break;
      case 4:
        items(value, depth);
        break;
      case 5:
        if (value > remaining() / 2) malformed();
        items(value * 2, depth);
        break;
      case 6:
        item(depth + 1);
        break;
      default:  // integers and simple values carry no elements
        break;
    }
  }

 private:
  // Each element takes at least one byte, so a count above the bytes left is a lie.
  void items(uint64_t count, int depth) {
    if (count > remaining()) malformed();
    for (uint64_t i = 0; i < count; ++i) item(depth + 1);
  }

  uint64_t argument(uint8_t info) {
    if (info < 24) return info;
    if (info > 27) malformed();  // reserved, or indefinite length (not used by authenticators)
    const size_t n = size_t{1} << (info - 24);
    if (n > remaining()) malformed();
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | d_[pos_++];
    return v;
  }

  const std::vector<uint8_t>& d_;
  size_t pos_;
};

}  // namespace

void FIDO2AuthData::CheckWellFormed(const std::vector<uint8_t>& raw) {
  if (raw.size() < kFixedBytes) return;
  size_t pos = kFixedBytes;
  if (raw[32] & kFlagAttested) {
    if (raw.size() - pos < kAttestedHeaderBytes) malformed();
    const size_t idLen = (size_t{raw[pos + 16]} << 8) | raw[pos + 17];
    pos += kAttestedHeaderBytes;
    if (idLen > raw.size() - pos) malformed();
    pos += idLen;
  }
  Walker w(raw, pos);
  while (!w.atEnd()) w.item(0);
}

}  // namespace asx

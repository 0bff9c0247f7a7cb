// The two log views of an Asn1Node tree: the line dump and the tabular text.
#include <fmt/format.h>

#include <algorithm>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "common/ber/Asn1Node.h"
#include "common/ber/Asn1Util.h"
#include "common/ber/Oid.h"

namespace asx {

namespace {

constexpr std::string_view kMask = "***";

std::string printableAscii(std::span<const uint8_t> bytes) {
  std::string s(bytes.size(), '.');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) s[i] = static_cast<char>(bytes[i]);
  }
  return s;
}

bool isTextTag(uint8_t tagByte) {
  switch (tagByte) {
    case 0x0C:
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1E: return true;
    default: return (tagByte & 0x1F) == 6;
  }
}

// The valid UTF-8 text with its control characters (C0, DEL, C1) as ".", so
// that a value cannot start log lines of its own; sizes receives the byte
// count of each code point.
std::string withoutControls(std::string_view text, std::vector<uint8_t>& sizes) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t n = std::min<size_t>(b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4, text.size() - i);
    if (b < 0x20 || b == 0x7F || (n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0)) {
      s += '.';
      sizes.push_back(1);
    } else {
      s.append(text.substr(i, n));
      sizes.push_back(static_cast<uint8_t>(n));
    }
    i += n;
  }
  return s;
}

class TextEntry {
 public:
  TextEntry(std::string& out, int lineLength, size_t indent) : out_(out), lineLength_(lineLength), indent_(indent) {}

  // A hexadecimal value: nothing when empty, no quotes on continuation lines.
  void hex(const std::string& base, const std::string& value) {
    out_ += base;
    if (!value.empty()) {
      if (fits(base, value.size())) {
        out_ += '\'';
        out_ += value;
        out_ += '\'';
      } else {
        const size_t piece = pieceLength();
        for (size_t p = 0; p < value.size(); p += piece) {
          continuation();
          out_.append(value, p, piece);
        }
      }
    }
    out_ += "\r\n";
  }

  // A text value, quoted on every line; its length counts code points.
  void text(const std::string& base, std::string_view value) {
    out_ += base;
    std::vector<uint8_t> sizes;
    const std::string shown = withoutControls(value, sizes);
    if (fits(base, sizes.size())) {
      out_ += '\'';
      out_ += shown;
      out_ += '\'';
    } else {
      const size_t piece = pieceLength();
      size_t at = 0;
      for (size_t p = 0; p < sizes.size(); p += piece) {
        size_t bytes = 0;
        for (size_t k = p; k < std::min(sizes.size(), p + piece); ++k) bytes += sizes[k];
        continuation();
        out_ += '\'';
        out_.append(shown, at, bytes);
        out_ += '\'';
        at += bytes;
      }
    }
    out_ += "\r\n";
  }

 private:
  bool fits(const std::string& base, size_t valueLength) const {
    return lineLength_ > 0 && base.size() + valueLength < static_cast<size_t>(lineLength_);
  }
  size_t pieceLength() const {
    const int64_t n = static_cast<int64_t>(lineLength_) - static_cast<int64_t>(indent_ + 3);
    return static_cast<size_t>(std::max<int64_t>(n, 16));
  }
  void continuation() {
    out_ += "\r\n      |      |       | ";
    out_.append(indent_ + 3, ' ');
  }

  std::string& out_;
  int lineLength_;
  size_t indent_;
};

}  // namespace

void Asn1Node::dumpNode(const LogDispatcher& log, const Asn1Node& node, int /*depth*/, const std::string& caption) {
  if (!log.admits(7)) return;
  if (!caption.empty()) log.send(7, "Dump: " + caption, 0, "Asn1Node", "dumpNode", __LINE__);
  node.dumpLines(log, node.parent_ && node.parent_->isSecret());
}

void Asn1Node::dumpLines(const LogDispatcher& log, bool masked) const {
  masked = masked || holdsSecret();
  std::string value;
  switch (tagByte_) {
    case 0x00:
    case 0x04:
    case 0x07: value = children_.empty() ? printableAscii(content_) : printableAscii(Data()); break;
    case 0x01:
    case 0x02:
    case 0x0A: value = children_.empty() ? Asn1Util::ToHexString(content_) : Asn1Util::ToHexString(Data()); break;
    default: break;
  }
  if (masked && !value.empty()) value = kMask;
  log.send(7,
           fmt::format("{}: {} (Tag {:X} TagOnly {:X} TagValue {:X}) {}:'{}'", pathText(),
                       Asn1Util::GetTagName(tagByte_), tagByte_, TagOnly(), TagValue(), contentLength_, value),
           0, "Asn1Node", "dumpNode", __LINE__);
  for (const auto& c : children_) c->dumpLines(log, masked);
}

std::string Asn1Node::GetText(const Asn1Node& startNode, int lineLength) const {
  const size_t own = actualDepth();
  const size_t start = startNode.actualDepth();
  std::string out;
  appendText(out, lineLength, own > start ? own - start : 0, parent_ && parent_->isSecret());
  return out;
}

void Asn1Node::appendText(std::string& out, int lineLength, size_t level, bool masked) const {
  masked = masked || holdsSecret();
  const std::string indent(3 * level, ' ');
  const std::string name = Asn1Util::GetTagName(tagByte_);
  const auto columns = [&] {
    return fmt::format("{:>6}|{:>6}|{:>7}|{} {}", offset_, contentLength_, lengthByteCount_, indent, name);
  };
  TextEntry entry(out, lineLength, indent.size());
  if (masked && !content_.empty()) {
    out += columns();
    if (tagByte_ == 0x03) out += fmt::format(" UnusedBits:{}", unusedBitCount_);
    out += fmt::format(" : '{}'\r\n", kMask);
  } else if (tagByte_ == 0x02 && content_.size() < 8) {
    out += fmt::format("{} : {}\r\n", columns(), Asn1Util::BytesToLong(content_));
  } else if (tagByte_ == 0x03) {
    entry.hex(fmt::format("{} UnusedBits:{} : ", columns(), unusedBitCount_), Asn1Util::ToHexString(content_));
  } else if (tagByte_ == 0x06 || tagByte_ == 0x0D) {
    std::string dotted;
    try {
      dotted = tagByte_ == 0x06 ? Oid::Decode(content_) : RelativeOid::Decode(content_);
    } catch (const FormatError& e) {
      dotted = e.what();
    }
    out += fmt::format("{} : {} [{}]\r\n", columns(), dotted, tagByte_ == 0x06 ? "N/A" : "");
  } else if (isTextTag(tagByte_)) {
    std::string text;
    if (tagByte_ == 0x0C) {
      Asn1Util::DecodeUtf8(content_, text);
    } else {
      text = Asn1Util::BytesToString(content_);
    }
    entry.text(columns() + " : ", text);
  } else {
    entry.hex(columns() + " : ", Asn1Util::ToHexString(content_));
  }
  for (const auto& c : children_) c->appendText(out, lineLength, level + 1, masked);
}

}  // namespace asx

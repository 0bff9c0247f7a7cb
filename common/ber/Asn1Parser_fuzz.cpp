// Reading arbitrary bytes as BER never crashes, hangs or reads outside them; a
// tree that is accepted encodes to bytes no longer than those read, which read
// back to the same encoding, and the views, the copy and the framing cope with
// whatever it holds. Both decoding modes (plain and encapsulated) are tried.
#include <cstdint>
#include <string>
#include <vector>

#include "common/token/ByteStream.h"
#include "common/util/Error.h"
#include "common/log/Log.h"
#include "common/ber/Asn1Node.h"
#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BerStream.h"
#include "common/ber/Oid.h"

namespace {

struct NullLog : asx::Log {
  NullLog() { level = 7; }
  void send(int32_t, const std::string&, int32_t, std::string_view, std::string_view, int32_t) override {}
};

const asx::LogDispatcher& nullLog() {
  static const asx::LogDispatcher log = [] {
    asx::LogDispatcher d;
    d.addTarget(std::make_unique<NullLog>());
    return d;
  }();
  return log;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void readValues(const asx::Asn1Node& root) {
  const asx::BERDecoder d(root);
  for (const char* path : {"/0", "/1/0", "/1/1", "/1/2", "/1/6/0", "/2/0/1"}) {
    try {
      (void)d.getInt(path);
    } catch (const asx::FormatError&) {
    }
    try {
      (void)d.getBool(path);
    } catch (const asx::FormatError&) {
    }
    (void)d.getString(path);
  }
}

void roundTrip(std::span<const uint8_t> input, bool encapsulated) {
  asx::Asn1Node root;
  root.setDecodeEncapsulated(encapsulated);
  size_t pos = 0;
  if (!root.LoadData(input, pos)) {
    check(pos == 0);
    return;
  }
  check(pos <= input.size());
  const std::vector<uint8_t> wire = root.SaveData();
  check(wire.size() <= pos);
  check(1 + root.lengthByteCount() + root.contentLength() == wire.size());

  asx::Asn1Node again;
  again.setDecodeEncapsulated(encapsulated);
  size_t pos2 = 0;
  check(again.LoadData(wire, pos2) && pos2 == wire.size());
  check(again.SaveData() == wire);

  const auto copy = root.Clone();
  check(copy->SaveData() == wire);
  asx::Asn1Node::dumpNode(nullLog(), root, 0, "fuzz");
  (void)asx::Asn1Parser::GetNodeText(root, input.empty() ? 100 : input[0]);
  asx::MemoryByteStream out;
  root.writeToStream(out, &nullLog());
  check(out.written() == wire);
  readValues(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  roundTrip(input, false);
  roundTrip(input, true);

  size_t position = 0;
  std::vector<uint8_t> message;
  try {
    while (asx::BerStream::fullPacketAvailable(input, position, message)) check(position <= size);
  } catch (const asx::FormatError&) {
  }
  try {
    (void)asx::Oid::Decode(input);
  } catch (const asx::FormatError&) {
  }
  return 0;
}

// Arbitrary bytes given to the gateway's message path: framed as a stream (also
// cut into two receives), parsed, and handed to the root-entry back end, whose
// answers are encoded. Nothing may crash, hang or grow without bound.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BerStream.h"
#include "common/log/Log.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/RootDseBackEnd.h"

namespace {

struct NullLog : asx::Log {
  NullLog() { level = 7; }
  void send(int32_t, const std::string&, int32_t, std::string_view, std::string_view, int32_t) override {}
};

std::shared_ptr<const asx::LogDispatcher> nullLog() {
  static const auto log = [] {
    auto d = std::make_shared<asx::LogDispatcher>();
    d->addTarget(std::make_unique<NullLog>());
    return d;
  }();
  return log;
}

void handle(asx::RootDseBackEnd& backEnd, const std::vector<uint8_t>& message, bool tls) {
  try {
    asx::Asn1Parser p;
    p.LoadData(message);
    (void)asx::LDAPUtil::opName(asx::LDAPUtil::operationOf(p.RootNode()));
    bool startTls = false;
    for (const auto& a : backEnd.handleOp(p.RootNode(), tls, startTls)) (void)a->SaveData();
    if (asx::LDAPUtil::operationOf(p.RootNode()) == asx::LDAPUtil::SEARCH_REQ) {
      auto r = asx::LDAPSearchRequest::fromAsn1Node(p.RootNode());
      (void)r.toString();
      (void)asx::LDAPUtil::getUserFromSearchFiler(*r.filter);
    }
  } catch (const std::exception&) {
    // Refused messages are logged and left unanswered by the read loop.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = std::make_shared<asx::NaxLGW::Config>();
  asx::RootDseBackEnd backEnd(config, nullLog());
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::vector<uint8_t> received;
  size_t position = 0;
  for (const auto part : {std::span<const uint8_t>(data, cut), std::span<const uint8_t>(data + cut, size - cut)}) {
    received.insert(received.end(), part.begin(), part.end());
    std::vector<uint8_t> message;
    try {
      while (asx::BerStream::fullPacketAvailable(received, position, message)) {
        if (message.size() > received.size()) __builtin_trap();
        handle(backEnd, message, size % 2 == 1);
      }
    } catch (const std::exception&) {
      return 0;  // the connection would be closed
    }
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(position));
    position = 0;
  }
  return 0;
}

#include "tests/support/LdapTestClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/BerStream.h"

namespace asx::test {

std::vector<uint8_t> ldapSimpleBind(uint32_t id, const std::string& dn, const std::string& password) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(id));
  auto op = BEREncoder::createApplication(0);
  op->AddChild(BEREncoder::createInt(3));
  op->AddChild(BEREncoder::createOctetString(dn));
  op->AddChild(BEREncoder::createContextSpecific(password, 0));
  m->AddChild(std::move(op));
  return m->SaveData();
}

std::vector<uint8_t> ldapSubtreeSearch(uint32_t id, const std::string& base, std::unique_ptr<Asn1Node> filter) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(id));
  auto op = BEREncoder::createApplication(3);
  op->AddChild(BEREncoder::createOctetString(base));
  op->AddChild(BEREncoder::createEnum(2));
  op->AddChild(BEREncoder::createEnum(0));
  op->AddChild(BEREncoder::createInt(0));
  op->AddChild(BEREncoder::createInt(0));
  auto typesOnly = BEREncoder::createBinary(std::vector<uint8_t>{0});
  typesOnly->setTagByte(0x01);
  op->AddChild(std::move(typesOnly));
  op->AddChild(std::move(filter));
  op->AddChild(BEREncoder::createSequence(true));
  m->AddChild(std::move(op));
  return m->SaveData();
}

LdapTestClient::LdapTestClient(int port) : fd_(TcpSocket::connect("127.0.0.1", port, 2000)) {
  TcpSocket::setTimeouts(fd_.get(), 5000, 5000);
}

void LdapTestClient::send(const std::vector<uint8_t>& bytes) {
  if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send failed");
}

std::unique_ptr<Asn1Parser> LdapTestClient::next() {
  std::vector<uint8_t> m;
  while (!BerStream::fullPacketAvailable(in_, pos_, m)) {
    uint8_t b[4096];
    const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
    if (n <= 0) return nullptr;
    in_.insert(in_.end(), b, b + n);
  }
  auto p = std::make_unique<Asn1Parser>();
  p->LoadData(m);
  return p;
}

int64_t LdapTestClient::nextCode() {
  const auto m = next();
  return m ? static_cast<int64_t>(BERDecoder(m->RootNode()).getInt("/1/0")) : -1;
}

bool LdapTestClient::closedByServer() {
  uint8_t b[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::optional<std::chrono::milliseconds> LdapTestClient::dripUntilClosed(const std::vector<uint8_t>& data,
                                                                         std::chrono::milliseconds interval,
                                                                         std::chrono::milliseconds limit) {
  const auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; std::chrono::steady_clock::now() - begin < limit; ++i) {
    if (i < data.size() && ::send(fd_.get(), &data[i], 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
      uint8_t b[256];
      if (::recv(fd_.get(), b, sizeof b, 0) <= 0) break;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  if (took >= limit) return std::nullopt;
  return took;
}

}  // namespace asx::test

#include "common/ldap/LDAPConnection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <thread>

#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using Clock = LDAPConnection::Clock;
using test::SilentListener;
using test::Slapd;

// The LDAP error of a bind, and how long it took.
std::pair<int32_t, Clock::duration> failedBind(LDAPConnection& c) {
  const auto t0 = Clock::now();
  try {
    c.bind("uid=alice,ou=people,dc=example,dc=com", "secret");
  } catch (const LDAPError& e) {
    return {e.number(), Clock::now() - t0};
  }
  ADD_FAILURE() << "the bind went through";
  return {0, Clock::now() - t0};
}

TEST(LDAPConnection, AServerThatDoesNotAnswerCostsNoMoreThanTheDeadline) {
  struct Case {
    const char* name;
    bool ldaps;
    std::chrono::milliseconds drip;  // 0: silent
    int timeoutMs;                   // network and operation time-out
    std::chrono::milliseconds request;  // the request's remaining time
    int32_t error;
    std::chrono::milliseconds expected;  // the time the bind should take
  } cases[] = {
      {"plain, no answer to the bind", false, 0ms, 600, 10s, 85, 600ms},
      {"LDAPS, no answer to the handshake", true, 0ms, 600, 10s, 81, 600ms},
      {"LDAPS, the request ends before the time-out", true, 0ms, 10000, 700ms, 81, 700ms},
      {"LDAPS, a handshake record that never ends", true, 100ms, 800, 10s, 81, 800ms},
  };
  for (const auto& c : cases) {
    SilentListener peer(c.drip);
    LDAPConnection::Options o;
    o.networkTimeoutMs = c.timeoutMs;
    o.operationTimeoutMs = c.timeoutMs;
    o.deadline = Clock::now() + c.request;
    {
      LDAPConnection conn("127.0.0.1", peer.port(), c.ldaps, o);
      const auto [error, took] = failedBind(conn);
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_GE(took, c.expected - 50ms) << c.name;
      EXPECT_LT(took, c.expected + 700ms) << c.name;
      EXPECT_EQ(peer.accepted(), 1u) << c.name;
      if (c.ldaps) {
        // The failed handshake already gave the connection up.
        EXPECT_TRUE(peer.waitAllClosed(1s)) << c.name;
        const auto [again, _] = failedBind(conn);
        EXPECT_EQ(again, 81) << c.name << ": later operations fail at once";
      }
    }
    EXPECT_TRUE(peer.waitAllClosed(1s)) << c.name;
  }
}

TEST(LDAPConnection, UnreachableServersFailAtOnce) {
  LDAPConnection::Options o;
  o.networkTimeoutMs = 3000;
  struct Case {
    const char* name;
    const char* host;
    int port;
    const char* diagnostic;
  } cases[] = {
      {"nobody listens", "127.0.0.1", test::freeTcpPort(), "Connection refused"},
      {"unknown name", "no-such-directory.invalid", 389, "Name resolution of 'no-such-directory.invalid'"},
  };
  for (const auto& c : cases) {
    LDAPConnection conn(c.host, c.port, true, o);
    const auto t0 = Clock::now();
    try {
      conn.bind("cn=x", "y");
      ADD_FAILURE() << c.name;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), 81) << c.name;
      EXPECT_TRUE(e.isUnreachable());
      EXPECT_THAT(e.diagnostic(), ::testing::HasSubstr(c.diagnostic)) << c.name;
    }
    EXPECT_LT(Clock::now() - t0, 3500ms) << c.name;
  }
}

TEST(LDAPConnection, BindAndSearchOverTheOwnConnection) {
  Slapd& d = Slapd::shared();
  // "localhost" may name ::1 first, where nobody listens: the next address is tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    LDAPConnection conn(host, d.port(), false, {});
    conn.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
    EXPECT_TRUE(conn.bound());
    const auto entries = conn.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000);
    ASSERT_EQ(entries.size(), 1u) << host;
    EXPECT_EQ(entries.front().dn, Slapd::userDn("alice"));
  }
  LDAPConnection wrong("127.0.0.1", d.port(), false, {});
  try {
    wrong.bind(Slapd::userDn("alice"), "wrong");
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 49);
  }
  // The connection stays usable after a rejected bind.
  wrong.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  EXPECT_EQ(wrong.search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=alice)", {"cn"}, 5000).size(), 1u);
  // A request with no time left asks nothing.
  LDAPConnection::Options late;
  late.deadline = Clock::now() - 1ms;
  LDAPConnection none("127.0.0.1", d.port(), false, late);
  try {
    none.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_TRUE(e.isUnreachable());
  }
}

// The attribute list reaches the server whole however long it is (short
// lists are built in place, long ones elsewhere), on every search path; an
// empty list asks for all attributes.
TEST(LDAPConnection, EveryAttributeNamedIsAskedFor) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  // The names a search returns for alice's entry.
  auto names = [](const std::vector<LDAPEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      for (const auto& [name, values] : e.attributes) out.push_back(name + "=" + (values.empty() ? "" : values[0]));
    return out;
  };
  const std::string dn = Slapd::userDn("alice");
  const std::vector<std::string> mailOnly{"mail=alice@example.com"};
  for (size_t count : {size_t{1}, size_t{15}, size_t{16}, size_t{40}}) {
    SCOPED_TRACE(std::to_string(count) + " names");
    // Names alice's entry does not have, then the one it has, last.
    std::vector<std::string> asked(count - 1, "l");
    asked.push_back("mail");
    EXPECT_EQ(names(c.search(dn, LDAPConnection::kBase, "(objectClass=*)", asked, 5000)), mailOnly);
    std::vector<LDAPEntry> each;
    c.searchEach(dn, LDAPConnection::kBase, "(objectClass=*)", asked, 5000, 10,
                 [&](const LDAPEntry& e) { each.push_back(e); });
    EXPECT_EQ(names(each), mailOnly);
    std::vector<LDAPEntry> many;
    c.searchMany({{dn, LDAPConnection::kBase, "(objectClass=*)", asked}}, [] { return 5000; }, [](size_t) {},
                 [&](size_t, std::vector<LDAPEntry> e) { many = std::move(e); });
    EXPECT_EQ(names(many), mailOnly);
  }
  const auto all = names(c.search(dn, LDAPConnection::kBase, "(objectClass=*)", {}, 5000));
  EXPECT_THAT(all, testing::IsSupersetOf({"uid=alice", "mail=alice@example.com"}));
}

// Searches sent together come back each with its own entries, in order; the
// first failure stops the walk and the connection is not kept.
TEST(LDAPConnection, SearchesSentTogetherAnswerInOrder) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  using R = LDAPConnection::SearchRequest;
  const std::vector<R> three{{Slapd::kPeople, LDAPConnection::kSubtree, "(uid=grace)", {"cn"}},
                             {Slapd::kPeople, LDAPConnection::kSubtree, "(uid=nobody-here)", {"cn"}},
                             {Slapd::kPeople, LDAPConnection::kSubtree, "(|(uid=alice)(uid=henry))", {"cn"}}};
  std::vector<std::string> steps;
  c.searchMany(
      three, [] { return 5000; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
      [&](size_t i, std::vector<LDAPEntry> entries) {
        std::string line = "after " + std::to_string(i) + ":";
        for (const auto& e : entries) line += " " + e.dn;
        steps.push_back(line);
      });
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0", "after 0: " + Slapd::userDn("grace"), "before 1", "after 1:",
                                            "before 2", ::testing::StartsWith("after 2: ")));
  EXPECT_THAT(steps.back(), ::testing::HasSubstr(Slapd::userDn("henry")));
  EXPECT_TRUE(c.reusable());
  // The connection goes on answering single searches.
  EXPECT_EQ(c.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000).size(), 1u);

  const std::vector<R> middleFails{three[0], {"ou=missing,dc=example,dc=com", LDAPConnection::kSubtree, "(cn=*)", {}},
                                   three[2]};
  steps.clear();
  try {
    c.searchMany(
        middleFails, [] { return 5000; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
        [&](size_t i, std::vector<LDAPEntry>) { steps.push_back("after " + std::to_string(i)); });
    ADD_FAILURE() << "a search under a missing base went through";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 32);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0", "after 0", "before 1"));
  EXPECT_FALSE(c.reusable()) << "a search is still outstanding";

  // No time left: nothing is asked, the first step is still told.
  LDAPConnection late("127.0.0.1", d.port(), false, {});
  late.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  steps.clear();
  try {
    late.searchMany(
        three, [] { return 0; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
        [&](size_t, std::vector<LDAPEntry>) { steps.push_back("after"); });
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0"));
}

TEST(LDAPConnection, SearchesSentTogetherNeedTheRequestsOwnBind) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  c.reuse({});
  EXPECT_THROW(c.searchMany({{Slapd::kPeople, LDAPConnection::kSubtree, "(uid=grace)", {"cn"}}}, [] { return 5000; },
                            [](size_t) {}, [](size_t, std::vector<LDAPEntry>) { ADD_FAILURE(); }),
               Error);
}

// The socket shows the server's end within a second.
bool closesSoon(const LDAPConnection& c) {
  for (int i = 0; i < 100 && c.idleAndOpen(); ++i) std::this_thread::sleep_for(10ms);
  return !c.idleAndOpen();
}

// A connection kept for another request: the new request's own bind comes
// first, whatever the connection was bound as before.
TEST(LDAPConnection, AKeptConnectionServesNothingBeforeItsNewBind) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  c.reuse({});
  auto read = [&] { return c.search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=grace)", {"cn"}, 5000); };
  EXPECT_THROW(read(), Error) << "still bound as alice: no read for the next request";
  EXPECT_THROW(c.modify(Slapd::userDn("alice"), {{LDAPConnection::ModOp::Replace, "description", {"x"}}}, 5000),
               Error);
  EXPECT_THROW(c.bind(Slapd::userDn("grace"), "wrong"), LDAPError);
  EXPECT_FALSE(c.bound());
  EXPECT_EQ(c.boundDN(), "");
  EXPECT_THROW(read(), Error) << "a failed bind is no bind of the request";
  c.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_EQ(c.boundDN(), Slapd::userDn("grace"));
  EXPECT_EQ(read().size(), 1u);
  EXPECT_TRUE(c.reusable());
  EXPECT_TRUE(c.idleAndOpen());
}

TEST(LDAPConnection, AKeptConnectionTakesTheNewRequestsLimits) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  LDAPConnection::Options late;
  late.deadline = Clock::now() - 1ms;
  c.reuse(late);
  const auto t0 = Clock::now();
  try {
    c.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    ADD_FAILURE() << "a request with no time left asks nothing";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  EXPECT_LT(Clock::now() - t0, 100ms);
}

// The directory ends its connections (here: a restart) while they are kept.
TEST(LDAPConnection, AKeptConnectionClosedByTheServerBindsOnANewOne) {
  Slapd d;
  LDAPConnection kept("127.0.0.1", d.port(), false, {});
  LDAPConnection plain("127.0.0.1", d.port(), false, {});
  for (LDAPConnection* c : {&kept, &plain}) c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  EXPECT_TRUE(kept.idleAndOpen());
  d.restart();
  EXPECT_TRUE(closesSoon(kept));
  kept.reuse({});
  kept.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_EQ(kept.search(Slapd::userDn("grace"), LDAPConnection::kBase, "(objectClass=*)", {"cn"}, 5000).size(), 1u);
  // Without reuse the lost connection is an error, as it always was.
  try {
    plain.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    ADD_FAILURE() << "a lost connection of the same request is not made again";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 81);
  }
}

// A directory played from a script on 127.0.0.1: it accepts one
// connection and answers each request it reads with the bytes the script
// gives for that request's message ID, written in one send or in pieces.
class ScriptedDirectory {
 public:
  using Answer = std::function<std::string(int messageId)>;

  ScriptedDirectory(std::vector<Answer> answers, size_t piece = 0) : answers_(std::move(answers)), piece_(piece) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDirectory() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

  // One TLV with a definite length (long form from 128 bytes on).
  static std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 128) {
      out += static_cast<char>(n);
    } else {
      std::string digits;
      for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
      out += static_cast<char>(0x80 | digits.size());
      out += digits;
    }
    return out + content;
  }
  static std::string message(int id, uint8_t op, const std::string& content) {
    return tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(id))) + tlv(op, content));
  }
  static std::string result(int id, uint8_t op, int code) {
    return message(id, op, tlv(0x0a, std::string(1, static_cast<char>(code))) + tlv(0x04, "") + tlv(0x04, ""));
  }
  static std::string entry(int id, const std::string& dn, const std::string& attribute, const std::string& value) {
    return message(id, 0x64, tlv(0x04, dn) + tlv(0x30, tlv(0x30, tlv(0x04, attribute) + tlv(0x31, tlv(0x04, value)))));
  }

 private:
  // Reads one whole message and returns its ID (IDs below 128 only); -1 when the client went away.
  static int readRequest(int fd) {
    std::string in;
    for (;;) {
      if (in.size() >= 2) {
        size_t header = 2, length = static_cast<uint8_t>(in[1]);
        if (length & 0x80) {
          header += length & 0x7F;
          length = 0;
          for (size_t i = 2; i < header && i < in.size(); ++i) length = length << 8 | static_cast<uint8_t>(in[i]);
        }
        if (in.size() >= header && in.size() >= header + length) return static_cast<uint8_t>(in[header + 2]);
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const Answer& answer : answers_) {
      const int id = readRequest(fd);
      if (id < 0) break;
      const std::string out = answer(id);
      const size_t step = piece_ == 0 ? out.size() : piece_;
      for (size_t at = 0, n = 0; at < out.size(); at += step, ++n) {
        if (::send(fd, out.data() + at, std::min(step, out.size() - at), MSG_NOSIGNAL) < 0) break;
        if (piece_ != 0 && n % 32 == 0) std::this_thread::sleep_for(1ms);  // lets the client read some
      }
    }
    // Holds the connection open until the client closes it.
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
  }

  std::vector<Answer> answers_;
  size_t piece_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The connection reads ahead of what libldap asks for: answers split
// anywhere, several messages in one segment and messages larger than what
// is read at once all come out whole and in order.
TEST(LDAPConnection, AnswersReadAheadComeOutWholeHoweverTheyArrive) {
  using D = ScriptedDirectory;
  const std::string big(40000, 'b');
  const std::string mid(16380, 'm');  // its message ends past the read-ahead
  auto bindOk = [](int id) { return D::result(id, 0x61, 0); };
  auto entries = [&](int id) {
    std::string out;
    for (int i = 0; i < 50; ++i) out += D::entry(id, "cn=e" + std::to_string(i) + ",dc=x", "cn", "e" + std::to_string(i));
    out += D::entry(id, "cn=mid,dc=x", "description", mid);
    out += D::entry(id, "cn=big,dc=x", "description", big);
    out += D::entry(id, "cn=last,dc=x", "cn", "last");
    return out + D::result(id, 0x65, 0);
  };
  for (size_t piece : {size_t{0}, size_t{1000}, size_t{7}}) {
    SCOPED_TRACE("written in pieces of " + std::to_string(piece) + " bytes (0: at once)");
    D d({bindOk, entries, bindOk}, piece);
    LDAPConnection::Options o;
    o.operationTimeoutMs = 20000;
    LDAPConnection conn("127.0.0.1", d.port(), false, o);
    conn.bind("cn=reader,dc=x", "pw");
    EXPECT_TRUE(conn.bound());
    const auto got = conn.search("dc=x", LDAPConnection::kSubtree, "(objectClass=*)", {}, 20000);
    ASSERT_EQ(got.size(), 53u);
    EXPECT_EQ(got[0].dn, "cn=e0,dc=x");
    EXPECT_EQ(got[49].dn, "cn=e49,dc=x");
    ASSERT_EQ(got[50].attributes.size(), 1u);
    EXPECT_EQ(got[50].attributes[0].second, std::vector<std::string>{mid});
    ASSERT_EQ(got[51].attributes.size(), 1u);
    EXPECT_EQ(got[51].attributes[0].second, std::vector<std::string>{big});
    EXPECT_EQ(got[52].dn, "cn=last,dc=x");
    EXPECT_TRUE(conn.idleAndOpen());
    conn.bind("cn=reader,dc=x", "pw");  // the stream is still in step
    EXPECT_TRUE(conn.bound());
  }
}

// A bind whose answer is lost or cannot be read is an error with a code
// other than 0, never a bind that seems to have worked. (Not among the
// cases: a message without an operation, which libldap 2.5 answers with 84
// but after which it keeps the request's memory.)
TEST(LDAPConnection, ABindWithoutAReadableAnswerFailsWithACode) {
  using D = ScriptedDirectory;
  struct Case {
    const char* name;
    D::Answer answer;
  };
  const std::vector<Case> cases = {
      {"a bind answer without its result code",
       [](int id) { return D::message(id, 0x61, D::tlv(0x04, "") + D::tlv(0x04, "")); }},
      {"a length past any message", [](int) { return std::string("\x30\x84\x7f\xff\xff\xff", 6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D d({c.answer});
    LDAPConnection::Options o;
    o.operationTimeoutMs = 3000;
    LDAPConnection conn("127.0.0.1", d.port(), false, o);
    try {
      conn.bind("cn=reader,dc=x", "pw");
      if (conn.bound()) ADD_FAILURE() << "bound on an answer that is none";
    } catch (const LDAPError& e) {
      EXPECT_NE(e.number(), 0);
    }
    EXPECT_FALSE(conn.bound());
  }
}

// Bytes the server sent after the answer, in the same segment, are already
// read ahead and not in the kernel: the connection is not idle all the same.
TEST(LDAPConnection, BytesReadAheadAfterTheAnswerMakeTheConnectionNotIdle) {
  using D = ScriptedDirectory;
  // A notice of disconnection (an unsolicited extended response) right behind the bind's answer.
  const std::string notice = D::message(0, 0x78, D::tlv(0x0a, std::string(1, '\x34')) + D::tlv(0x04, "") +
                                                     D::tlv(0x04, "") + D::tlv(0x8a, "1.3.6.1.4.1.1466.20036"));
  D d({[&](int id) { return D::result(id, 0x61, 0) + notice; }});
  LDAPConnection conn("127.0.0.1", d.port(), false, {});
  conn.bind("cn=reader,dc=x", "pw");
  EXPECT_TRUE(conn.bound());
  EXPECT_TRUE(conn.reusable());
  EXPECT_FALSE(conn.idleAndOpen());
}

// A message header that declares more than kMaxMessageBytes ends the search
// at once with 81 and closes the connection; without the bound the client
// would allocate the declared size and wait for bytes that never come, to
// fail only at the time limit (85). A message just under the bound passes.
TEST(LDAPConnection, AMessageLargerThanTheBoundFailsAtOnce) {
  using D = ScriptedDirectory;
  constexpr size_t kMax = LDAPConnection::kMaxMessageBytes;
  // The start of a message declaring length bytes (a 4-byte long form), its ID, then nothing.
  auto declaring = [](size_t length) {
    return [length](int id) {
      std::string out = "\x30\x84";
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
      return out + "\x02\x01" + std::string(1, static_cast<char>(id)) + "\x64";
    };
  };
  auto bindOk = [](int id) { return D::result(id, 0x61, 0); };
  for (size_t declared : {size_t{1} << 30, kMax + 1}) {
    SCOPED_TRACE("declared " + std::to_string(declared) + " bytes");
    D d({bindOk, declaring(declared)});
    LDAPConnection::Options o;
    o.operationTimeoutMs = 20000;
    LDAPConnection conn("127.0.0.1", d.port(), false, o);
    conn.bind("cn=reader,dc=x", "pw");
    try {
      conn.search("dc=x", LDAPConnection::kSubtree, "(objectClass=*)", {}, 20000);
      ADD_FAILURE() << "the search went through";
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), 81) << e.what();
    }
    EXPECT_FALSE(conn.reusable());
    EXPECT_THROW(conn.bind("cn=reader,dc=x", "pw"), LDAPError);
  }
  // An entry whose message is a little under the bound comes out whole.
  const std::string value(kMax - 200, 'v');
  D d({bindOk, [&](int id) { return D::entry(id, "cn=big,dc=x", "description", value) + D::result(id, 0x65, 0); }});
  LDAPConnection::Options o;
  o.operationTimeoutMs = 60000;
  LDAPConnection conn("127.0.0.1", d.port(), false, o);
  conn.bind("cn=reader,dc=x", "pw");
  const auto got = conn.search("dc=x", LDAPConnection::kSubtree, "(objectClass=*)", {}, 60000);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].attributes.size(), 1u);
  EXPECT_EQ(got[0].attributes[0].second.front().size(), value.size());
}

// Adds entries at d as the administrator; -M stores referral objects as they are.
void addEntries(const Slapd& d, const std::string& ldif) {
  test::TempDir t;
  test::writeFile(t.file("add.ldif"), ldif);
  const test::RunResult r = test::run(
      {"ldapadd", "-M", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f", t.file("add.ldif")});
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

std::string referralObject(const std::string& dn, const std::vector<std::string>& urls) {
  std::string ldif = "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\n";
  ldif += "ou: " + dn.substr(3, dn.find(',') - 3) + "\n";
  for (const auto& u : urls) ldif += "ref: " + u + "\n";
  return ldif + "\n";
}

std::string container(const std::string& ou) {
  return "dn: ou=" + ou + "," + Slapd::kBase + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

// A port where a TCP connect never completes: the listener's backlog is
// full and nobody accepts, so further handshakes go unanswered.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

std::string url(int port, const std::string& dn) { return "ldap://127.0.0.1:" + std::to_string(port) + "/" + dn; }

TEST(LDAPConnectionReferrals, FollowedOverOwnConnectionsWithinTheDeadline) {
  // B holds zoe, whom A does not have, and may be read anonymously (as
  // referrals are followed); A refers to B and to servers that fail.
  test::SlapdOptions bo;
  bo.anonymousRead = true;
  Slapd b(bo);
  addEntries(b, "dn: uid=zoe," + std::string(Slapd::kPeople) +
                    "\nobjectClass: inetOrgPerson\nuid: zoe\ncn: zoe\nsn: Zoeson\n\n");
  SilentListener silent;
  FullBacklog blackhole;
  test::SlapdOptions ao;
  ao.anonymousRead = true;  // the loop comes back to A without a bind
  ao.extraConfig = "referral " + url(b.port(), "");
  Slapd a(ao);
  const std::string people = Slapd::kPeople;
  const std::string base = Slapd::kBase;
  addEntries(a, container("good") + container("bad") + container("alt") + container("slow") +
                    referralObject("ou=partners,ou=good," + base, {url(b.port(), people)}) +
                    referralObject("ou=loop,ou=bad," + base, {url(a.port(), "ou=loop,ou=bad," + base)}) +
                    referralObject("ou=nowhere,ou=bad," + base, {"ldap://no-such-directory.invalid/" + people}) +
                    referralObject("ou=spare,ou=alt," + base,
                                   {"ldap://no-such-directory.invalid/" + people, url(b.port(), people)}) +
                    referralObject("ou=silent,ou=slow," + base, {url(silent.port(), people)}) +
                    referralObject("ou=blackhole,ou=slow," + base, {url(blackhole.port(), people)}));
  const std::string zoe = "uid=zoe," + people;
  struct Case {
    const char* name;
    std::string base;
    bool follow;
    int timeoutMs;
    std::chrono::milliseconds request;  // the request's remaining time
    int32_t error;                      // 0: entries expected
    std::vector<std::string> dns;
    std::string diagnostic;
    std::chrono::milliseconds within;
  } cases[] = {
      {"referral result", "ou=partners,ou=good," + base, true, 3000, 10s, 0, {zoe}, "", 2s},
      {"continuation reference", "ou=good," + base, true, 3000, 10s, 0, {zoe}, "", 2s},
      {"second URL of a referral", "ou=spare,ou=alt," + base, true, 3000, 10s, 0, {zoe}, "", 2s},
      {"not followed: referral result", "ou=partners,ou=good," + base, false, 3000, 10s, 10, {}, "", 2s},
      {"not followed: continuation reference", "ou=good," + base, false, 3000, 10s, 0, {}, "", 2s},
      {"the referred server's own error", "ou=people,dc=elsewhere", true, 3000, 10s, 32, {}, url(b.port(), ""),
       2s},
      {"referral loop", "ou=loop,ou=bad," + base, true, 3000, 10s, 97, {}, "more than 5 referrals in a chain", 2s},
      {"unknown name", "ou=nowhere,ou=bad," + base, true, 3000, 10s, 81,
       {}, "Name resolution of 'no-such-directory.invalid'", 2s},
      {"references that cannot be followed are left out", "ou=bad," + base, true, 3000, 10s, 0, {}, "", 2s},
      {"silent server", "ou=silent,ou=slow," + base, true, 800, 10s, 85, {}, "", 1500ms},
      {"connect never completes", "ou=blackhole,ou=slow," + base, true, 800, 10s, 81, {}, "did not end in time",
       1500ms},
      {"the request ends first", "ou=blackhole,ou=slow," + base, true, 10000, 700ms, 81, {}, "did not end in time",
       1400ms},
  };
  for (const auto& c : cases) {
    LDAPConnection::Options o;
    o.followReferrals = c.follow;
    o.networkTimeoutMs = c.timeoutMs;
    o.operationTimeoutMs = c.timeoutMs;
    o.deadline = Clock::now() + c.request;
    const auto t0 = Clock::now();
    LDAPConnection timed("127.0.0.1", a.port(), false, o);
    timed.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    try {
      const auto entries = timed.search(c.base, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}, 60000);
      EXPECT_EQ(c.error, 0) << c.name;
      std::vector<std::string> dns;
      for (const auto& e : entries) dns.push_back(e.dn);
      EXPECT_EQ(dns, c.dns) << c.name;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), c.error) << c.name << ": " << e.what() << " " << e.diagnostic();
      EXPECT_THAT(e.diagnostic(), ::testing::HasSubstr(c.diagnostic)) << c.name;
    }
    EXPECT_LT(Clock::now() - t0, c.within) << c.name;
  }
  // The silent server saw its connections closed.
  EXPECT_TRUE(silent.waitAllClosed(1s));
}

// B holds zoe, whom A does not have, readable anonymously (as referrals are
// followed); A refers ou=partners,ou=good to B and ou=loop,ou=bad to itself.
struct ReferringDirectories {
  std::unique_ptr<Slapd> b, a;
  ReferringDirectories() {
    test::SlapdOptions o;
    o.anonymousRead = true;
    b = std::make_unique<Slapd>(o);
    addEntries(*b, "dn: uid=zoe," + std::string(Slapd::kPeople) +
                       "\nobjectClass: inetOrgPerson\nuid: zoe\ncn: zoe\nsn: Zoeson\n\n");
    a = std::make_unique<Slapd>(o);
    const std::string base = Slapd::kBase;
    addEntries(*a, container("good") + container("bad") +
                       referralObject("ou=partners,ou=good," + base, {url(b->port(), Slapd::kPeople)}) +
                       referralObject("ou=loop,ou=bad," + base, {url(a->port(), "ou=loop,ou=bad," + base)}));
  }
};

// Searches sent together with referrals followed: all go out before the
// first answer is used, and each comes back as search() gives it, in order.
TEST(LDAPConnectionReferrals, SearchesSentTogetherFollowTheirReferrals) {
  test::ScopedEnv stats("SLAPD_STATS", "1");
  ReferringDirectories dirs;
  Slapd& a = *dirs.a;
  const std::string people = Slapd::kPeople;
  const std::string base = Slapd::kBase;
  auto searchesAtA = [&] { return a.loggedLines("SRCH base="); };
  using R = LDAPConnection::SearchRequest;
  const R partners{"ou=partners,ou=good," + base, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}};
  const R good{"ou=good," + base, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}};
  const R local{people, LDAPConnection::kSubtree, "(|(uid=alice)(uid=zoe))", {"cn"}};
  const R loop{"ou=loop,ou=bad," + base, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}};
  const R missing{"ou=missing," + base, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}};
  LDAPConnection::Options o;
  o.followReferrals = true;
  o.networkTimeoutMs = o.operationTimeoutMs = 3000;
  auto dnsOf = [](const std::vector<LDAPEntry>& entries) {
    std::string t;
    for (const auto& e : entries) t += " " + e.dn;
    return t;
  };
  struct Case {
    const char* name;
    std::vector<R> requests;
    int32_t error;  // of the last request; 0: all answer
  } cases[] = {
      {"referral, reference and local entries", {partners, good, local}, 0},
      {"a referral loop after a referral", {partners, loop, local}, 97},
      {"a missing base after a referral", {partners, missing, local}, 32},
  };
  for (const auto& c : cases) {
    // What search() gives for each, one after the other.
    LDAPConnection one("127.0.0.1", a.port(), false, o);
    one.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const R& r = c.requests[i];
      expected.push_back("before " + std::to_string(i));
      try {
        expected.push_back("after " + std::to_string(i) + ":" +
                           dnsOf(one.search(r.base, r.scope, r.filter, r.attributes, 5000)));
      } catch (const LDAPError& e) {
        EXPECT_EQ(e.number(), c.error) << c.name;
        break;
      }
    }
    LDAPConnection many("127.0.0.1", a.port(), false, o);
    many.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    std::vector<std::string> steps;
    const int atStart = searchesAtA();
    int sentBeforeSecond = -1;
    try {
      many.searchMany(
          c.requests, [] { return 5000; },
          [&](size_t i) {
            steps.push_back("before " + std::to_string(i));
            if (i != 1) return;
            // slapd logs a search when it takes it up, which may lag behind its
            // arrival on a loaded machine. searchMany is held in this callback,
            // so a search not yet sent cannot appear while we wait.
            const int want = static_cast<int>(c.requests.size());
            const auto until = Clock::now() + 3s;
            while ((sentBeforeSecond = searchesAtA() - atStart) < want && Clock::now() < until)
              std::this_thread::sleep_for(10ms);
          },
          [&](size_t i, std::vector<LDAPEntry> entries) {
            steps.push_back("after " + std::to_string(i) + ":" + dnsOf(entries));
          });
      EXPECT_EQ(c.error, 0) << c.name;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), c.error) << c.name;
    }
    EXPECT_EQ(steps, expected) << c.name;
    EXPECT_EQ(sentBeforeSecond, static_cast<int>(c.requests.size()))
        << c.name << ": all sent before the first was used";
    if (c.error == 0) {
      const std::string zoe = " uid=zoe," + people;
      EXPECT_THAT(steps, ::testing::ElementsAre("before 0", "after 0:" + zoe, "before 1", "after 1:" + zoe,
                                                "before 2", "after 2: " + Slapd::userDn("alice")))
          << c.name;
    }
  }
}

TEST(LDAPConnection, TheCertificateRuleIsThatOfOneConnectionAlone) {
  Slapd& d = Slapd::shared();
  using TlsCheck = LDAPConnection::Options::TlsCheck;
  auto binds = [&](TlsCheck check, const std::string& caFile) {
    LDAPConnection::Options o;
    o.tlsCheck = check;
    o.tlsCaFile = caFile;
    LDAPConnection c("127.0.0.1", d.tlsPort(), true, o);
    try {
      c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
      return true;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), 81);
      return false;
    }
  };
  // The self-signed certificate is in no system store.
  EXPECT_FALSE(binds(TlsCheck::Always, ""));
  EXPECT_TRUE(binds(TlsCheck::Never, ""));
  EXPECT_FALSE(binds(TlsCheck::System, "")) << "the unchecked connection before changed nothing";
  EXPECT_TRUE(binds(TlsCheck::Always, d.caFile()));
  EXPECT_FALSE(binds(TlsCheck::Always, "")) << "nor did the trusted authority of another";
}

TEST(LDAPConnection, OnlyTheFirstPageOfAPagedSearchIsRead) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  const auto all = c.search(Slapd::kPeople, LDAPConnection::kSubtree, "(objectClass=person)", {"uid"}, 5000);
  ASSERT_GT(all.size(), 3u);
  const auto page = c.searchFirstPage(Slapd::kPeople, LDAPConnection::kSubtree, "(objectClass=person)", {"uid"}, 3, 5000);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].dn, all[0].dn);
  // The connection goes on as usual.
  EXPECT_EQ(c.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000).size(), 1u);
}

// Entries handed on one at a time as they arrive: the same entries, in the
// same order, with the same attributes and values as search() returns, over
// answers much larger than one read of the socket.
TEST(LDAPConnectionSearchEach, HandsOnWhatSearchReturns) {
  Slapd d;
  std::string ldif;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    ldif += "dn: uid=bulk" + n + "," + Slapd::kPeople + "\nobjectClass: inetOrgPerson\nuid: bulk" + n + "\ncn: Bulk " +
            n + "\nsn: " + n + "\nmail: a" + n + "@x.test\nmail: b" + n + "@x.test\n\n";
  }
  ldif += "dn: uid=big," + std::string(Slapd::kPeople) + "\nobjectClass: inetOrgPerson\nuid: big\ncn: big\nsn: big\n" +
          "description: " + std::string(100000, 'd') + "\njpegPhoto:: AAECAwD/AA==\n\n";
  addEntries(d, ldif);
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  auto key = [](const LDAPEntry& e) {
    std::string k = e.dn;
    for (const auto& [name, values] : e.attributes) {
      k += "|" + name + "=";
      for (const auto& v : values) k += "[" + v + "]";
    }
    return k;
  };
  for (const std::vector<std::string>& attributes :
       {std::vector<std::string>{}, {"cn", "mail", "jpegPhoto", "description"}, {"nothing-such"}}) {
    std::vector<std::string> searched, each;
    for (const auto& e : c.search(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", attributes, 10000))
      searched.push_back(key(e));
    const size_t n = c.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", attributes, 10000, 100000,
                                  [&](const LDAPEntry& e) { each.push_back(key(e)); });
    EXPECT_EQ(n, each.size());
    EXPECT_GT(each.size(), 300u);
    EXPECT_EQ(each, searched) << attributes.size() << " attributes";
    EXPECT_TRUE(c.reusable());
  }
  // Values come whole, zero bytes included.
  c.searchEach(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=big)", {"jpegPhoto", "description"}, 5000, 10,
               [](const LDAPEntry& e) {
                 ASSERT_EQ(e.attributes.size(), 2u);
                 for (const auto& [name, values] : e.attributes) {
                   ASSERT_EQ(values.size(), 1u);
                   if (name == "jpegPhoto") EXPECT_EQ(values[0], std::string("\0\1\2\3\0\xff\0", 7));
                   else EXPECT_EQ(values[0], std::string(100000, 'd'));
                 }
               });
}

TEST(LDAPConnectionSearchEach, BoundedBySizeDeadlineAndTheCallersFailure) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  const size_t all =
      c.search(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {"cn"}, 5000).size();
  ASSERT_GT(all, 3u);
  // More entries than the limit: the directory stops at it, and the search fails.
  size_t handed = 0;
  try {
    c.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {"cn"}, 5000, 3,
                 [&](const LDAPEntry&) { ++handed; });
    ADD_FAILURE() << "more entries than the limit went through";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 4);
  }
  EXPECT_LE(handed, 3u);
  // Exactly the limit is no failure.
  EXPECT_EQ(c.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {"cn"}, 5000,
                         static_cast<int>(all), [](const LDAPEntry&) {}),
            all);
  // The caller's failure ends the search and comes out as it was; the connection goes on.
  handed = 0;
  EXPECT_THROW(c.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {"cn"}, 5000, 100000,
                            [&](const LDAPEntry&) {
                              if (++handed == 2) throw std::runtime_error("enough");
                            }),
               std::runtime_error);
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(c.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000).size(), 1u);
  EXPECT_EQ(c.searchEach(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000, 10,
                         [](const LDAPEntry& e) { EXPECT_EQ(e.dn, Slapd::userDn("alice")); }),
            1u);
  // No time: nothing is asked; a directory error comes as search() gives it.
  try {
    c.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {"cn"}, 0, 10,
                 [](const LDAPEntry&) { ADD_FAILURE(); });
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  try {
    c.searchEach("ou=missing,dc=example,dc=com", LDAPConnection::kSubtree, "(cn=*)", {}, 5000, 10,
                 [](const LDAPEntry&) {});
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 32);
  }
  // A server that accepts and never answers costs the operation time-out.
  SilentListener silent;
  LDAPConnection::Options o;
  o.operationTimeoutMs = 500;
  LDAPConnection quiet("127.0.0.1", silent.port(), false, o);
  const auto t0 = Clock::now();
  try {
    quiet.searchEach(Slapd::kBase, LDAPConnection::kSubtree, "(objectClass=*)", {}, 60000, 10,
                     [](const LDAPEntry&) {});
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(LDAPConnectionSearchEach, FollowsReferralsAsSearchDoes) {
  ReferringDirectories dirs;
  const Slapd& a = *dirs.a;
  const std::string people = Slapd::kPeople;
  const std::string base = Slapd::kBase;
  for (const std::string& from : {"ou=partners,ou=good," + base, "ou=good," + base, "ou=loop,ou=bad," + base,
                                  "ou=bad," + base, std::string("ou=people,dc=elsewhere")}) {
    for (bool follow : {true, false}) {
      LDAPConnection::Options o;
      o.followReferrals = follow;
      LDAPConnection one("127.0.0.1", a.port(), false, o), two("127.0.0.1", a.port(), false, o);
      one.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
      two.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
      std::string searched, each;
      try {
        for (const auto& e : one.search(from, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}, 5000)) searched += e.dn + ";";
      } catch (const LDAPError& e) {
        searched = "error " + std::to_string(e.number()) + " " + e.diagnostic();
      }
      try {
        two.searchEach(from, LDAPConnection::kSubtree, "(uid=zoe)", {"cn"}, 5000, 10,
                       [&](const LDAPEntry& e) { each += e.dn + ";"; });
      } catch (const LDAPError& e) {
        each = "error " + std::to_string(e.number()) + " " + e.diagnostic();
      }
      EXPECT_EQ(each, searched) << from << (follow ? " followed" : "");
      if (from == "ou=good," + base && follow) {
        EXPECT_EQ(each, "uid=zoe," + people + ";");
      }
    }
  }
}

}  // namespace
}  // namespace asx

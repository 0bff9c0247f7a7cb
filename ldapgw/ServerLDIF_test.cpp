#include "ldapgw/ServerLDIF.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Answers = std::vector<std::unique_ptr<Asn1Node>>;

// "{SSHA}" of SHA-1 over password and salt, followed by the salt.
std::string ssha(const std::string& password, const std::vector<uint8_t>& salt) {
  std::vector<uint8_t> in(password.begin(), password.end());
  in.insert(in.end(), salt.begin(), salt.end());
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
  out.resize(n);
  out.insert(out.end(), salt.begin(), salt.end());
  return "{SSHA}" + Base64::encode(out);
}

// The same with one octet of the digest after the first four changed.
std::string sshaWithWrongTail(const std::string& password, const std::vector<uint8_t>& salt) {
  const std::string good = ssha(password, salt);
  auto bytes = *Base64::decode(std::string_view(good).substr(6));
  bytes[12] ^= 0x01;
  return "{SSHA}" + Base64::encode(bytes);
}

// Made by slappasswd: "S3cret-pw" and the UTF-8 text "pässwörd" (4-byte salts).
constexpr const char* kSlappasswd = "{SSHA}kGXo7uYE3tk1ZTA9YHem7Wn15iQeWhWi";
constexpr const char* kSlappasswdUtf8 = "{SSHA}FVDGDC4URc8ZeLB4dzlkARbtMk4IWSa+";

std::string fixture() {
  return "version: 1\n"
         "# users of the tests\n"
         "dn: uid=plain,ou=people,o=lgw\nobjectClass: person\ncn: Plain\nuserPassword: plain-pw-1\n\n"
         "dn: uid=slap,ou=people,o=lgw\nchangetype: add\ncn: Slap\nuserPassword: " + std::string(kSlappasswd) + "\n\n"
         "dn: uid=utf8,ou=people,o=lgw\nuserPassword: " + kSlappasswdUtf8 + "\n\n"
         "dn: uid=salt8,ou=people,o=lgw\nuserPassword: " + ssha("pw8", {1, 2, 3, 4, 5, 6, 7, 0xFF}) + "\n\n"
         "dn: uid=tail,ou=people,o=lgw\nuserPassword: " + sshaWithWrongTail("pw8", {1, 2, 3, 4}) + "\n\n"
         "dn: uid=opts,ou=people,o=lgw\ncn: Opts\nuserPassword;binary: opt-pw-1\n\n"
         "dn: uid=two,ou=people,o=lgw\nuserPassword: a\nuserPassword: b\n\n"
         "dn: uid=case,ou=people,o=lgw\nuserpassword: casepw\n\n"
         "dn: uid=b64,ou=people,o=lgw\nuserPassword:: e1NTSEF9a0dYbzd1WUUzdGsxWlRBOVlIZW03V24x\n"
         " NWlRZVdoV2k=\n\n"
         "dn: uid=sha,ou=people,o=lgw\nuserPassword: {SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n\n"
         "dn: uid=badssha,ou=people,o=lgw\nuserPassword: {SSHA}!!!!\n\n"
         "dn: uid=shortssha,ou=people,o=lgw\nuserPassword: {SSHA}AAAA\n\n"
         "dn: uid=empty,ou=people,o=lgw\nuserPassword:\n\n"
         "dn: cn=photo,o=lgw\ncn: photo\njpegPhoto:: bGluZTEKbGluZTIA/w==\n";
}

std::unique_ptr<Asn1Node> bindRequest(int32_t id, const std::string& dn, const std::string& pw) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
  auto& op = m->AddChild(BEREncoder::createApplication(0));
  op.AddChild(BEREncoder::createInt(3));
  op.AddChild(BEREncoder::createOctetString(dn));
  op.AddChild(BEREncoder::createContextSpecific(pw, 0));
  return m;
}

// A SearchRequest with a present filter on attribute, or an equality filter
// when value is given.
std::unique_ptr<Asn1Node> searchRequest(int32_t id, const std::string& base, uint32_t scope,
                                        const std::string& attribute, const std::string& value = "",
                                        uint32_t sizeLimit = 0, uint8_t presentTag = 7) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
  auto& op = m->AddChild(BEREncoder::createApplication(3));
  op.AddChild(BEREncoder::createOctetString(base));
  op.AddChild(BEREncoder::createEnum(scope));
  op.AddChild(BEREncoder::createEnum(0));
  op.AddChild(BEREncoder::createInt(sizeLimit));
  op.AddChild(BEREncoder::createInt(0));
  auto& typesOnly = op.AddChild(BEREncoder::createBinary(std::vector<uint8_t>{0}));
  typesOnly.setTagByte(0x01);
  if (value.empty()) {
    op.AddChild(BEREncoder::createContextSpecific(attribute, presentTag));
  } else {
    auto& f = op.AddChild(BEREncoder::createSequence(true));
    f.setTagByte(0xA3);
    f.AddChild(BEREncoder::createOctetString(attribute));
    f.AddChild(BEREncoder::createOctetString(value));
  }
  op.AddChild(BEREncoder::createSequence(true));
  return m;
}

int32_t resultOf(const Answers& answers) { return static_cast<int32_t>(BERDecoder(*answers.at(0)).getInt("/1/0")); }

// The entries of a search answer: "dn" then "type: value" per value, values as bytes.
std::vector<std::string> entriesOf(const Answers& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) {
    const BERDecoder d(*a);
    if (a->GetDescendantNodeByPath("/1")->TagValue() != 4) continue;
    out.push_back(d.getString("/1/0"));
  }
  return out;
}

std::vector<std::string> attributesOf(const Answers& answers, size_t entry) {
  std::vector<std::string> out;
  const Asn1Node* attrs = answers.at(entry)->GetDescendantNodeByPath("/1/1");
  for (size_t i = 0; attrs && i < attrs->ChildNodeCount(); ++i) {
    const Asn1Node& attr = *attrs->GetChildNode(static_cast<int64_t>(i));
    const Asn1Node& set = *attr.GetChildNode(1);
    for (size_t j = 0; j < set.ChildNodeCount(); ++j) {
      const auto bytes = set.GetChildNode(static_cast<int64_t>(j))->content();
      out.push_back(attr.GetChildNode(0)->asString() + ": " + std::string(bytes.begin(), bytes.end()));
    }
  }
  return out;
}

class ServerLDIFTest : public ::testing::Test {
 protected:
  ServerLDIFTest() {
    log_->addTarget(std::unique_ptr<Log>(recorder_ = new test::SharedRecorder));
    config_->systemUserDN = "cn=sys,o=lgw";
    config_->systemUserPassword = "sysPw-1";
    std::filesystem::create_directories(dir_.file("db"));
  }
  std::shared_ptr<const ServerLDIF::Directory> load() { return ServerLDIF::load(*config_, *log_, dir_.file("db")); }
  ServerLDIF server() {
    test::writeFile(dir_.file("db/users.ldif"), fixture());
    return ServerLDIF(config_, log_, load());
  }
  int32_t bind(ServerLDIF& s, const std::string& dn, const std::string& pw) {
    bool startTls = true;
    const int32_t code = resultOf(s.handleOp(*bindRequest(1, dn, pw), false, startTls));
    EXPECT_FALSE(startTls);
    return code;
  }
  Answers search(ServerLDIF& s, const std::string& base, uint32_t scope, const std::string& attribute,
                 const std::string& value = "") {
    bool startTls = false;
    return s.handleOp(*searchRequest(2, base, scope, attribute, value), false, startTls);
  }

  test::TempDir dir_;
  std::shared_ptr<LogDispatcher> log_ = std::make_shared<LogDispatcher>();
  test::SharedRecorder* recorder_ = nullptr;
  std::shared_ptr<NaxLGW::Config> config_ = std::make_shared<NaxLGW::Config>();
};

TEST_F(ServerLDIFTest, BindsAgainstStoredPasswords) {
  ServerLDIF s = server();
  struct Case {
    std::string dn, password;
    int32_t code;
    ServerLDIF::Bound bound;
  } cases[] = {
      {"uid=plain,ou=people,o=lgw", "plain-pw-1", 0, ServerLDIF::Bound::user},
      {"UID=Plain, ou=People, o=LGW", "plain-pw-1", 0, ServerLDIF::Bound::user},  // DN compared without case
      {"uid=plain,ou=people,o=lgw", "plain-pw-", 49, ServerLDIF::Bound::anonymous},
      {"uid=plain,ou=people,o=lgw", "PLAIN-PW-1", 49, ServerLDIF::Bound::anonymous},
      {"uid=slap,ou=people,o=lgw", "S3cret-pw", 0, ServerLDIF::Bound::user},
      {"uid=slap,ou=people,o=lgw", "S3cret-pW", 49, ServerLDIF::Bound::anonymous},
      {"uid=slap,ou=people,o=lgw", kSlappasswd, 49, ServerLDIF::Bound::anonymous},
      {"uid=utf8,ou=people,o=lgw", "p\xC3\xA4sssw\xC3\xB6rd", 49, ServerLDIF::Bound::anonymous},
      {"uid=utf8,ou=people,o=lgw", "p\xC3\xA4ssw\xC3\xB6rd", 0, ServerLDIF::Bound::user},
      {"uid=utf8,ou=people,o=lgw", "p?ssw?rd", 49, ServerLDIF::Bound::anonymous},
      {"uid=salt8,ou=people,o=lgw", "pw8", 0, ServerLDIF::Bound::user},
      {"uid=salt8,ou=people,o=lgw", "pw9", 49, ServerLDIF::Bound::anonymous},
      {"uid=tail,ou=people,o=lgw", "pw8", 49, ServerLDIF::Bound::anonymous},  // the whole digest counts
      {"uid=b64,ou=people,o=lgw", "S3cret-pw", 0, ServerLDIF::Bound::user},  // userPassword written in Base64
      {"uid=b64,ou=people,o=lgw", "%B%B%B%e1NTSEF9a0dYbzd1WUUzdGsxWlRBOVlIZW03V24xNWlRZVdoV2k=", 49,
       ServerLDIF::Bound::anonymous},
      {"uid=two,ou=people,o=lgw", "a", 49, ServerLDIF::Bound::anonymous},
      {"uid=case,ou=people,o=lgw", "casepw", 49, ServerLDIF::Bound::anonymous},
      {"uid=nobody,ou=people,o=lgw", "x", 49, ServerLDIF::Bound::anonymous},
      {"cn=photo,o=lgw", "x", 49, ServerLDIF::Bound::anonymous},
      // Another scheme's hash is neither verified nor usable as a plain password.
      {"uid=sha,ou=people,o=lgw", "password", 49, ServerLDIF::Bound::anonymous},
      {"uid=sha,ou=people,o=lgw", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", 49, ServerLDIF::Bound::anonymous},
      {"uid=badssha,ou=people,o=lgw", "x", 49, ServerLDIF::Bound::anonymous},
      {"uid=shortssha,ou=people,o=lgw", "x", 49, ServerLDIF::Bound::anonymous},
      // A name with an empty password is no logon, whatever is stored.
      {"uid=empty,ou=people,o=lgw", "", 53, ServerLDIF::Bound::anonymous},
      {"uid=plain,ou=people,o=lgw", "", 53, ServerLDIF::Bound::anonymous},
      {"cn=sys,o=lgw", "", 53, ServerLDIF::Bound::anonymous},
      {"uid=empty,ou=people,o=lgw", "x", 49, ServerLDIF::Bound::anonymous},
      {"", "", 0, ServerLDIF::Bound::anonymous},
      {"cn=sys,o=lgw", "sysPw-1", 0, ServerLDIF::Bound::systemUser},
      {"cn=sys,o=lgw", "sysPw-2", 49, ServerLDIF::Bound::anonymous},
      {"CN=sys,o=lgw", "sysPw-1", 49, ServerLDIF::Bound::anonymous},  // the system user's DN is exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn + " / " + c.password);
    // After a success, so that a failure is seen to end the earlier logon.
    ASSERT_EQ(bind(s, "uid=plain,ou=people,o=lgw", "plain-pw-1"), 0);
    EXPECT_EQ(bind(s, c.dn, c.password), c.code);
    EXPECT_EQ(s.bound(), c.bound);
  }
  EXPECT_EQ(recorder_->count("plain-pw-1"), 0u);
  EXPECT_EQ(recorder_->count("S3cret-pw"), 0u);
  EXPECT_EQ(recorder_->count(3, "The userPassword of 'uid=sha,ou=people,o=lgw' is hashed with a scheme"), 2u);
}

TEST_F(ServerLDIFTest, MessagesAreLoggedWithTheirLengthAndDumpedWithTheMask) {
  test::writeFile(dir_.file("db/users.ldif"), fixture());
  const auto directory = load();
  const size_t bindLength = bindRequest(1, "uid=plain,ou=people,o=lgw", "plain-pw-1")->SaveData().size();
  const size_t searchLength = searchRequest(2, "o=lgw", 2, "cn")->SaveData().size();
  for (const uint32_t mask : {0u, static_cast<uint32_t>(NaxLGW::Config::URGENCY_EXT_LDAP)}) {
    SCOPED_TRACE(mask);
    auto config = std::make_shared<NaxLGW::Config>(*config_);
    config->log.logMask = mask;
    auto log = std::make_shared<LogDispatcher>();
    auto rec = std::make_unique<test::SharedRecorder>();
    test::SharedRecorder& lines = *rec;
    log->addTarget(std::move(rec));
    ServerLDIF s(config, log, directory);
    bool startTls = false;
    ASSERT_EQ(resultOf(s.handleOp(*bindRequest(1, "uid=plain,ou=people,o=lgw", "plain-pw-1"), false, startTls)), 0);
    s.handleOp(*searchRequest(2, "o=lgw", 2, "cn"), false, startTls);
    EXPECT_EQ(lines.count(7, fmt::format("Packet length {} msgId 1, ldapOP: BIND_REQ (0)", bindLength)), 1u);
    EXPECT_EQ(lines.count(7, fmt::format("Packet length {} msgId 2, ldapOP: SEARCH_REQ (3)", searchLength)), 1u);
    const size_t dumped = mask ? 1u : 0u;
    EXPECT_EQ(lines.count(7, "/1/1: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 25:'uid=plain,ou=people,o=lgw'"), dumped);
    EXPECT_EQ(lines.count("plain-pw-1"), 0u);
  }
}

TEST_F(ServerLDIFTest, EmptySystemUserSettingsNeverOpen) {
  config_->systemUserDN = "";
  config_->systemUserPassword = "";
  ServerLDIF s = server();
  EXPECT_EQ(bind(s, "", "x"), 49);
  EXPECT_EQ(s.bound(), ServerLDIF::Bound::anonymous);
}

TEST_F(ServerLDIFTest, WhoSeesWhat) {
  ServerLDIF s = server();
  const std::string people = "ou=people,o=lgw";
  // Unbound and anonymous connections read the root entry only.
  for (bool anonymousBind : {false, true}) {
    SCOPED_TRACE(anonymousBind);
    if (anonymousBind) {
      ASSERT_EQ(bind(s, "", ""), 0);
    }
    EXPECT_THAT(entriesOf(search(s, "", 0, "objectClass")), ElementsAre(""));
    EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "objectClass")), ElementsAre());
    EXPECT_THAT(entriesOf(search(s, "uid=plain," + people, 0, "objectClass")), ElementsAre());
  }

  // A user reads every entry, without password attributes, and cannot probe them with a filter.
  ASSERT_EQ(bind(s, "uid=slap," + people, "S3cret-pw"), 0);
  const Answers all = search(s, "o=lgw", 2, "objectClass");
  EXPECT_EQ(entriesOf(all).size(), 14u);
  for (size_t i = 0; i + 1 < all.size(); ++i)
    for (const auto& a : attributesOf(all, i)) EXPECT_THAT(a, Not(HasSubstr("password"))) << a;
  EXPECT_THAT(attributesOf(search(s, "uid=plain," + people, 0, "objectClass"), 0),
              ElementsAre("objectclass: person", "cn: Plain"));
  // With an option it is the same attribute.
  EXPECT_THAT(attributesOf(search(s, "uid=opts," + people, 0, "objectClass"), 0), ElementsAre("cn: Opts"));
  EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "userPassword;binary", "opt-pw-1")), ElementsAre());
  EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "userPassword", "*")), ElementsAre());
  EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "userPassword", "plain-*")), ElementsAre());
  EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "userPassword", "plain-pw-1")), ElementsAre());
  // The wrong-case name is the same attribute to LDAP clients: hidden too.
  EXPECT_THAT(entriesOf(search(s, "o=lgw", 2, "userpassword", "casepw")), ElementsAre());

  // Base64 values go out as their bytes.
  const Answers photo = search(s, "cn=photo,o=lgw", 0, "objectClass");
  EXPECT_THAT(attributesOf(photo, 0), ElementsAre("cn: photo", std::string("jpegphoto: line1\nline2\0\xFF", 24)));

  // The system user reads the passwords; the log shows none.
  ASSERT_EQ(bind(s, "cn=sys,o=lgw", "sysPw-1"), 0);
  EXPECT_THAT(attributesOf(search(s, "uid=plain," + people, 0, "objectClass"), 0),
              ElementsAre("objectclass: person", "cn: Plain", "userpassword: plain-pw-1"));
  EXPECT_THAT(entriesOf(search(s, people, 1, "userPassword", "plain-pw-1")), ElementsAre("uid=plain,ou=people,o=lgw"));
  EXPECT_EQ(recorder_->count("Values: plain-pw-1"), 0u);
  EXPECT_GE(recorder_->count("   Attribute: userPassword, Values: ********"), 1u);

  // A failed bind ends the system user's logon.
  EXPECT_EQ(bind(s, "cn=sys,o=lgw", "wrong"), 49);
  EXPECT_THAT(entriesOf(search(s, people, 1, "objectClass")), ElementsAre());
}

TEST_F(ServerLDIFTest, StartTlsAsTheStandaloneBackEnd) {
  ServerLDIF s = server();
  auto ext = [](const std::string& oid) {
    auto m = BEREncoder::createSequence(true);
    m->AddChild(BEREncoder::createInt(9));
    m->AddChild(BEREncoder::createApplication(23)).AddChild(BEREncoder::createContextSpecific(oid, 0));
    return m;
  };
  struct Case {
    std::string oid;
    bool tls;
    int32_t code;
    bool startTls;
  } cases[] = {
      {"1.3.6.1.4.1.1466.20037", false, 0, true},
      {"1.3.6.1.4.1.1466.20037", true, 1, false},
      {"1.3.6.1.4.1.4203.1.11.3", false, 2, false},  // Who-am-I
  };
  for (const auto& c : cases) {
    bool startTls = !c.startTls;
    EXPECT_EQ(resultOf(s.handleOp(*ext(c.oid), c.tls, startTls)), c.code) << c.oid;
    EXPECT_EQ(startTls, c.startTls) << c.oid;
  }
}

// A request of every kind, optionally with a control.
std::unique_ptr<Asn1Node> withControl(std::unique_ptr<Asn1Node> m, const std::string& oid, bool critical) {
  auto& controls = m->AddChild(BEREncoder::createSequence(true));
  controls.setTagByte(0xA0);
  auto& c = controls.AddChild(BEREncoder::createSequence(true));
  c.AddChild(BEREncoder::createOctetString(oid));
  if (critical) {
    auto& flag = c.AddChild(BEREncoder::createBinary(std::vector<uint8_t>{0xFF}));
    flag.setTagByte(0x01);
  }
  c.AddChild(BEREncoder::createOctetString(std::string("\x30\x05\x02\x01\x02\x04\x00", 7)));
  return m;
}

std::unique_ptr<Asn1Node> request(int32_t id, uint8_t appTag, std::vector<std::unique_ptr<Asn1Node>> fields,
                                  bool constructed = true) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
  if (!constructed) {
    auto& op = m->AddChild(BEREncoder::createContextSpecific(fields.at(0)->asString(), appTag));
    op.setTagByte(static_cast<uint8_t>(0x40 | appTag));
    return m;
  }
  auto& op = m->AddChild(BEREncoder::createApplication(appTag));
  for (auto& f : fields) op.AddChild(std::move(f));
  return m;
}

std::unique_ptr<Asn1Node> compareRequest(int32_t id, const std::string& dn, const std::string& attr,
                                         const std::string& value) {
  std::vector<std::unique_ptr<Asn1Node>> f;
  f.push_back(BEREncoder::createOctetString(dn));
  auto ava = BEREncoder::createSequence(true);
  ava->AddChild(BEREncoder::createOctetString(attr));
  ava->AddChild(BEREncoder::createOctetString(value));
  f.push_back(std::move(ava));
  return request(id, 14, std::move(f));
}

// (tag of the answer's operation, result code).
std::pair<uint8_t, int32_t> answerOf(const Answers& answers) {
  if (answers.size() != 1) return {0, -1};
  return {answers[0]->GetChildNode(1)->tagByte(), resultOf(answers)};
}

TEST_F(ServerLDIFTest, EveryRequestIsAnswered) {
  ServerLDIF s = server();
  const std::string plain = "uid=plain,ou=people,o=lgw";
  auto texts = [](std::initializer_list<std::string> v) {
    std::vector<std::unique_ptr<Asn1Node>> out;
    for (const auto& t : v) out.push_back(BEREncoder::createOctetString(t));
    return out;
  };
  bool startTls = false;
  auto ask = [&](std::unique_ptr<Asn1Node> m) { return answerOf(s.handleOp(*m, false, startTls)); };
  using Answer = std::pair<uint8_t, int32_t>;
  // Anonymous: the root entry only.
  EXPECT_EQ(ask(compareRequest(2, plain, "cn", "plain")), (Answer{0x6F, 32}));
  EXPECT_EQ(ask(compareRequest(2, "", "supportedLDAPVersion", "3")), (Answer{0x6F, 6}));
  ASSERT_EQ(bind(s, plain, "plain-pw-1"), 0);
  struct Case {
    const char* name;
    std::unique_ptr<Asn1Node> message;
    Answer answer;
  } cases[] = {
      {"compare true, case ignored", compareRequest(3, "UID=Plain,ou=people,o=lgw", "CN", "PLAIN"), {0x6F, 6}},
      {"compare false", compareRequest(3, plain, "cn", "other"), {0x6F, 5}},
      {"compare of a missing attribute", compareRequest(3, plain, "mail", "x"), {0x6F, 16}},
      {"compare of a hidden password", compareRequest(3, plain, "userPassword", "plain-pw-1"), {0x6F, 16}},
      {"compare of a missing entry", compareRequest(3, "uid=none,o=lgw", "cn", "x"), {0x6F, 32}},
      {"modify", request(4, 6, texts({plain})), {0x67, 53}},
      {"add", request(5, 8, texts({"uid=new,o=lgw"})), {0x69, 53}},
      {"delete", request(6, 10, texts({plain}), false), {0x6B, 53}},
      {"modify DN", request(7, 12, texts({plain, "uid=moved"})), {0x6D, 53}},
      {"critical paged results", withControl(searchRequest(8, "o=lgw", 2, "objectClass"), "1.2.840.113556.1.4.319", true),
       {0x65, 12}},
      {"critical control on a bind", withControl(bindRequest(9, plain, "plain-pw-1"), "1.2.3", true), {0x61, 12}},
      {"filter that cannot be read", searchRequest(10, "o=lgw", 2, "cn", "", 0, 12), {0x65, 2}},
  };
  for (auto& c : cases) EXPECT_EQ(ask(std::move(c.message)), c.answer) << c.name;
  // A control that is not critical is ignored.
  const Answers paged = s.handleOp(*withControl(searchRequest(11, "o=lgw", 2, "objectClass"), "1.2.840.113556.1.4.319", false),
                                   false, startTls);
  EXPECT_EQ(entriesOf(paged).size(), 14u);
  // Unbind and abandon have no answer.
  EXPECT_TRUE(s.handleOp(*request(12, 16, texts({"x"}), false), false, startTls).empty());
  EXPECT_TRUE(s.handleOp(*request(13, 2, texts({""}), false), false, startTls).empty());
  EXPECT_EQ(s.bound(), ServerLDIF::Bound::user);
}

TEST_F(ServerLDIFTest, LoadReadsEveryLdifFileOfTheFolderOnly) {
  test::writeFile(dir_.file("db/b.ldif"), "dn: uid=b,o=lgw\ncn: B\n");
  test::writeFile(dir_.file("db/a.ldif"), "dn: uid=a,o=lgw\ncn: A\n");
  test::writeFile(dir_.file("db/c.ldif.bak"), "dn: uid=c,o=lgw\n");
  test::writeFile(dir_.file("db/LGWCache.dat"), "");
  std::filesystem::create_directories(dir_.file("db/sub.ldif"));
  std::filesystem::create_directories(dir_.file("db/sub"));
  test::writeFile(dir_.file("db/sub/d.ldif"), "dn: uid=d,o=lgw\n");
  const auto d = load();
  std::vector<std::string> keys;
  for (const auto& e : d->full.entries()) keys.push_back(e.first);
  EXPECT_THAT(keys, ElementsAre("__BASE__", "uid=a,o=lgw", "uid=b,o=lgw"));
  EXPECT_EQ(d->visible.entries().size(), 3u);
  EXPECT_EQ(d->full.entries()[0].second, d->visible.entries()[0].second);
}

TEST_F(ServerLDIFTest, WithoutFilesOnlyTheRootAndTheSystemUser) {
  ServerLDIF s(config_, log_, load());
  EXPECT_THAT(entriesOf(search(s, "", 0, "objectClass")), ElementsAre(""));
  EXPECT_EQ(bind(s, "uid=plain,ou=people,o=lgw", "plain-pw-1"), 49);
  EXPECT_EQ(bind(s, "cn=sys,o=lgw", "sysPw-1"), 0);
  EXPECT_THAT(entriesOf(search(s, "", 0, "objectClass")), ElementsAre(""));
}

TEST_F(ServerLDIFTest, LoadFailures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {{{"a.ldif", "dn: uid=x,o=lgw\n"}, {"b.ldif", "dn: cn=y,o=lgw\n\ndn: UID=x,o=lgw\n"}},
       "Duplicate DN 'UID=x,o=lgw' in "},
      {{{"a.ldif", "dn: uid=x,o=lgw\ncn:: ###\n"}}, "a.ldif: line 2: value is not valid Base64"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.file("db"));
    std::filesystem::create_directories(dir_.file("db"));
    for (const auto& [name, text] : c.files) test::writeFile(dir_.file("db/" + name), text);
    try {
      load();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  std::filesystem::remove_all(dir_.file("db"));
  EXPECT_THROW(load(), Error);
}

TEST_F(ServerLDIFTest, SearchesStopAtTheRequestsSizeLimitAndTheServersAndStreamTheirEntries) {
  ServerLDIF s = server();
  ASSERT_EQ(bind(s, "uid=slap,ou=people,o=lgw", "S3cret-pw"), 0);
  struct {
    uint32_t server, request;
    size_t entries;
    int32_t code;
  } cases[] = {{0, 0, 14, 0}, {100000, 0, 14, 0}, {14, 14, 14, 0}, {5, 0, 5, 4},
               {0, 3, 3, 4},  {5, 3, 3, 4},       {3, 5, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("server {} request {}", c.server, c.request));
    config_->ldifSearchSizeLimit = c.server;
    bool startTls = false;
    const Answers a = s.handleOp(*searchRequest(2, "o=lgw", 2, "objectClass", "", c.request), false, startTls);
    EXPECT_EQ(entriesOf(a).size(), c.entries);
    EXPECT_EQ(BERDecoder(*a.back()).getInt("/1/0"), c.code);
    EXPECT_EQ(a.back()->GetDescendantNodeByPath("/1")->TagValue(), 5);
  }
  // With a sink the entries leave one by one as they are made; only the done message is returned.
  config_->ldifSearchSizeLimit = 0;
  std::vector<std::string> streamed;
  s.answerSink = [&](const Asn1Node& m) { streamed.push_back(BERDecoder(m).getString("/1/0")); };
  bool startTls = false;
  const Answers rest = s.handleOp(*searchRequest(2, "o=lgw", 2, "objectClass"), false, startTls);
  EXPECT_EQ(streamed.size(), 14u);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->GetDescendantNodeByPath("/1")->TagValue(), 5);
}

// Credentials of a simple bind under another tag than [0] are no password:
// the bind is refused with protocolError, whatever they hold.
TEST_F(ServerLDIFTest, OnlyContextZeroCredentialsBind) {
  ServerLDIF s = server();
  for (const uint8_t tag : {uint8_t{0x04}, uint8_t{0x81}, uint8_t{0x82}}) {
    SCOPED_TRACE(static_cast<int>(tag));
    auto m = bindRequest(1, "uid=plain,ou=people,o=lgw", "plain-pw-1");
    m->GetDescendantNodeByPath("/1/2")->setTagByte(tag);
    bool startTls = false;
    EXPECT_EQ(resultOf(s.handleOp(*m, false, startTls)), 2);
    EXPECT_EQ(s.bound(), ServerLDIF::Bound::anonymous);
  }
  EXPECT_EQ(bind(s, "uid=plain,ou=people,o=lgw", "plain-pw-1"), 0);
}

}  // namespace
}  // namespace asx

// The log views of a tree: line dump, text view and the hex dump of writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/token/ByteStream.h"
#include "common/log/Log.h"
#include "common/ber/Asn1Node.h"
#include "common/ber/Asn1Parser.h"
#include "common/ber/Asn1Util.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

struct Recorder : Log {
  struct Rec {
    int32_t level;
    std::string message, file, member;
  };
  std::vector<Rec> got;
  explicit Recorder(int32_t lvl) { level = lvl; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view f, std::string_view mem, int32_t) override {
    got.push_back({l, m, Log::GetFileNameWithoutExtensionCrossPlatform(f), std::string(mem)});
  }
};

struct Logged {
  LogDispatcher log;
  Recorder* rec;
  explicit Logged(int32_t level = 7) {
    auto r = std::make_unique<Recorder>(level);
    rec = r.get();
    log.addTarget(std::move(r));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : rec->got) out.push_back(r.message);
    return out;
  }
};

std::unique_ptr<Asn1Node> decode(const std::vector<uint8_t>& wire, bool encapsulated = false) {
  auto node = std::make_unique<Asn1Node>();
  node->setDecodeEncapsulated(encapsulated);
  size_t pos = 0;
  EXPECT_TRUE(node->LoadData(wire, pos));
  return node;
}

std::vector<uint8_t> utf16le(std::string_view ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  return out;
}

TEST(Asn1NodeDump, BindRequestShowsTheNameButNotThePassword) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  Logged l;
  Asn1Node::dumpNode(l.log, *root, 0, "from Client");
  const std::vector<std::string> want = {
      "Dump: from Client",
      ": SEQUENCE (Tag 30 TagOnly 20 TagValue 10) 58:''",
      "/0: INTEGER (Tag 2 TagOnly 0 TagValue 2) 1:'01'",
      "/1: APPLICATION (0) (Tag 60 TagOnly 60 TagValue 0) 53:''",
      "/1/0: INTEGER (Tag 2 TagOnly 0 TagValue 2) 1:'03'",
      "/1/1: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 37:'uid=alice,ou=people,dc=example,dc=com'",
      "/1/2: CONTEXT SPECIFIC (0) (Tag 80 TagOnly 80 TagValue 0) 9:''",
  };
  EXPECT_EQ(l.lines(), want);
  for (const auto& r : l.rec->got) {
    EXPECT_EQ(r.level, 7);
    EXPECT_EQ(r.file, "Asn1Node");
    EXPECT_EQ(r.member, "dumpNode");
  }
}

TEST(Asn1NodeDump, ValuesByTag) {
  // OCTET STRING with control and non-ASCII bytes, ENUMERATED, BOOLEAN, a SET, and an
  // application primitive whose value is not shown.
  auto root = decode(bytes("3014 0405 410a42c3a9 0a0131 0101ff 3100 4103 616263"));
  Logged l;
  Asn1Node::dumpNode(l.log, *root, 0, "");
  const std::vector<std::string> want = {
      ": SEQUENCE (Tag 30 TagOnly 20 TagValue 10) 20:''",   "/0: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 5:'A.B..'",
      "/1: ENUMERATED (Tag A TagOnly 0 TagValue A) 1:'31'", "/2: BOOLEAN (Tag 1 TagOnly 0 TagValue 1) 1:'FF'",
      "/3: SET (Tag 31 TagOnly 20 TagValue 11) 0:''",       "/4: APPLICATION (1) (Tag 41 TagOnly 40 TagValue 1) 3:''",
  };
  EXPECT_EQ(l.lines(), want);
}

TEST(Asn1NodeDump, NothingIsBuiltForALogThatDoesNotTakeDetail) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  Logged l(5);
  Asn1Node::dumpNode(l.log, *root, 0, "x");
  EXPECT_TRUE(l.rec->got.empty());
}

TEST(Asn1NodeText, BindRequest) {
  Asn1Parser parser;
  parser.LoadData(bytes(ldapcapture::kBindRequest));
  const std::string want =
      "Offset| Len  |LenByte|\r\n"
      "======+======+=======+" +
      std::string(110, '=') +
      "\r\n"
      "     0|    58|      1| SEQUENCE : \r\n"
      "     2|     1|      1|    INTEGER : 1\r\n"
      "     5|    53|      1|    APPLICATION (0) : \r\n"
      "     7|     1|      1|       INTEGER : 3\r\n"
      "    10|    37|      1|       OCTET STRING : \r\n"
      "      |      |       |          7569643D616C6963652C6F753D70656F706C652C64633D6578616D706C652C64633D636F6D\r\n"
      "    49|     9|      1|       CONTEXT SPECIFIC (0) : '***'\r\n";
  EXPECT_EQ(parser.ToString(), want);
}

TEST(Asn1NodeText, ValuesByTag) {
  auto root = decode(bytes("3024 0101ff 02080102030405060708 030204f0 06032a0304 0d028648 1603610062 860178 0500"));
  const std::string want =
      "     0|    36|      1| SEQUENCE : \r\n"
      "     2|     1|      1|    BOOLEAN : 'FF'\r\n"
      "     5|     8|      1|    INTEGER : '0102030405060708'\r\n"
      "    15|     2|      1|    BIT STRING UnusedBits:4 : 'F0'\r\n"
      "    19|     3|      1|    OBJECT IDENTIFIER : 1.2.3.4 [N/A]\r\n"
      "    24|     2|      1|    RELATIVE-OID : 840 []\r\n"
      "    28|     3|      1|    IA5 STRING : 'ab'\r\n"
      "    33|     1|      1|    CONTEXT SPECIFIC (6) : 'x'\r\n"
      "    36|     0|      1|    NULL : \r\n";
  EXPECT_EQ(root->GetText(*root, 100), want);
  // Indentation counts from the start node.
  const Asn1Node& oid = *root->GetChildNode(3);
  EXPECT_EQ(oid.GetText(oid, 100), "    19|     3|      1| OBJECT IDENTIFIER : 1.2.3.4 [N/A]\r\n");
  auto bad = decode(bytes("06022a86"));
  EXPECT_EQ(bad->GetText(*bad, 100),
            "     0|     2|      1| OBJECT IDENTIFIER : Failed to decode OID value: truncated subidentifier [N/A]\r\n");
}

TEST(Asn1NodeText, LongValuesContinueOnFurtherLines) {
  // 100 two-octet characters in a UTF8 STRING: pieces of 47 characters at line length 50.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
  Asn1Node node;
  node.setTagByte(0x0C);
  node.SetData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const auto piece = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xA9";
    return "\r\n      |      |       |    '" + s + "'";
  };
  EXPECT_EQ(node.GetText(node, 50),
            "     0|   200|      2| UTF8 STRING : " + piece(47) + piece(47) + piece(6) + "\r\n");

  // Hexadecimal pieces carry no quotes.
  Asn1Node bin;
  bin.setTagByte(0x04);
  bin.SetData(std::vector<uint8_t>(30, 0xAB));
  std::string hex(60, 'A');
  for (size_t i = 1; i < hex.size(); i += 2) hex[i] = 'B';
  EXPECT_EQ(bin.GetText(bin, 50), "     0|    30|      1| OCTET STRING : \r\n      |      |       |    " +
                                      hex.substr(0, 47) + "\r\n      |      |       |    " + hex.substr(47) + "\r\n");
}

TEST(Asn1NodeText, ControlCharactersCannotStartLines) {
  auto node = decode(bytes("0c0e 6c696e65310d0a6c696e6532c285"));
  EXPECT_EQ(node->GetText(*node, 100), "     0|    14|      1| UTF8 STRING : 'line1..line2.'\r\n");
}

// Messages that carry secrets, with the secret each one must never show.
struct SecretCase {
  const char* name;
  std::unique_ptr<Asn1Node> message;
  std::vector<uint8_t> secret;
  std::string visible;  // a neighbouring value that stays visible
};

std::unique_ptr<Asn1Node> message(uint32_t id, std::unique_ptr<Asn1Node> op) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(id));
  m->AddChild(std::move(op));
  return m;
}

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<SecretCase> secretCases() {
  std::vector<SecretCase> cases;
  cases.push_back({"simple bind", decode(bytes(ldapcapture::kBindRequest)), text("Passw0rd!"), "uid=alice"});
  {
    auto bind = BEREncoder::createApplication(0);
    bind->AddChild(BEREncoder::createInt(3));
    bind->AddChild(BEREncoder::createOctetString(""));
    auto sasl = BEREncoder::createContextSpecific("", 3);
    sasl->setTagByte(0xA3);
    sasl->AddChild(BEREncoder::createOctetString("PLAIN"));
    sasl->AddChild(BEREncoder::createBinary(text(std::string("\0alice\0S4slSecret", 17))));
    bind->AddChild(std::move(sasl));
    cases.push_back({"SASL bind", message(2, std::move(bind)), text("S4slSecret"), "PLAIN"});
  }
  {
    auto value = BEREncoder::createSequence(true);
    value->AddChild(BEREncoder::createContextSpecific("uid=alice,ou=people,dc=example,dc=com", 0));
    value->AddChild(BEREncoder::createContextSpecific("OldSecret1", 1));
    value->AddChild(BEREncoder::createContextSpecific("NewSecret2", 2));
    const auto inner = value->SaveData();
    auto ext = BEREncoder::createApplication(23);
    ext->AddChild(BEREncoder::createContextSpecific("1.3.6.1.4.1.4203.1.11.1", 0));
    ext->AddChild(BEREncoder::createContextSpecific(std::string(inner.begin(), inner.end()), 1));
    cases.push_back({"password modify", message(3, std::move(ext)), text("NewSecret2"), ""});
  }
  {
    auto attr = BEREncoder::createSequence(true);
    attr->AddChild(BEREncoder::createOctetString("userPassword"));
    auto vals = BEREncoder::createSequence(true);
    vals->setTagByte(0x31);
    vals->AddChild(BEREncoder::createOctetString("NewSecret3"));
    attr->AddChild(std::move(vals));
    auto change = BEREncoder::createSequence(true);
    change->AddChild(BEREncoder::createEnum(2));
    change->AddChild(std::move(attr));
    auto changes = BEREncoder::createSequence(true);
    changes->AddChild(std::move(change));
    auto modify = BEREncoder::createApplication(6);
    modify->AddChild(BEREncoder::createOctetString("uid=alice,ou=people,dc=example,dc=com"));
    modify->AddChild(std::move(changes));
    cases.push_back({"modify userPassword", message(4, std::move(modify)), text("NewSecret3"), "userPassword"});
  }
  {
    auto attr = BEREncoder::createSequence(true);
    attr->AddChild(BEREncoder::createOctetString("unicodePwd"));
    auto vals = BEREncoder::createSequence(true);
    vals->setTagByte(0x31);
    vals->AddChild(BEREncoder::createBinary(utf16le("\"Secret4\"")));
    attr->AddChild(std::move(vals));
    auto attrs = BEREncoder::createSequence(true);
    attrs->AddChild(std::move(attr));
    auto add = BEREncoder::createApplication(8);
    add->AddChild(BEREncoder::createOctetString("cn=bob,dc=example,dc=com"));
    add->AddChild(std::move(attrs));
    cases.push_back({"add unicodePwd", message(5, std::move(add)), utf16le("Secret4"), "unicodePwd"});
  }
  {
    auto ava = BEREncoder::createContextSpecific("", 3);
    ava->setTagByte(0xA3);
    ava->AddChild(BEREncoder::createOctetString("UserPassword;binary"));
    ava->AddChild(BEREncoder::createOctetString("Secret5"));
    auto search = BEREncoder::createApplication(3);
    search->AddChild(BEREncoder::createOctetString("dc=example,dc=com"));
    search->AddChild(BEREncoder::createEnum(2));
    search->AddChild(BEREncoder::createEnum(0));
    search->AddChild(BEREncoder::createInt(0));
    search->AddChild(BEREncoder::createInt(0));
    search->AddChild(BEREncoder::createBinary(bytes("00")));
    search->GetChildNode(5)->setTagByte(0x01);
    search->AddChild(std::move(ava));
    search->AddChild(BEREncoder::createSequence(true));
    cases.push_back({"filter on userPassword", message(6, std::move(search)), text("Secret5"), "UserPassword"});
  }
  return cases;
}

bool contains(const std::string& haystack, const std::vector<uint8_t>& needle) {
  return !needle.empty() && haystack.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

// The bytes of the hex dump rows "OFFSET: XX XX ... |chars|".
std::vector<uint8_t> dumpedBytes(const std::vector<std::string>& rows) {
  std::vector<uint8_t> out;
  for (const auto& row : rows) {
    const auto part = bytes(row.substr(row.find(": ") + 2, row.find('|') - row.find(": ") - 2));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(Asn1NodeSecrets, NoViewShowsASecret) {
  for (bool encapsulated : {false, true}) {
    for (auto& c : secretCases()) {
      SCOPED_TRACE(std::string(c.name) + (encapsulated ? " (encapsulated)" : ""));
      const std::vector<uint8_t> wire = c.message->SaveData();
      auto root = decode(wire, encapsulated);
      ASSERT_EQ(root->SaveData(), wire);
      const std::string secretHex = Asn1Util::ToHexString(c.secret);

      Logged dump;
      Asn1Node::dumpNode(dump.log, *root, 0, "");
      std::string dumped;
      for (const auto& line : dump.lines()) dumped += line + "\n";
      EXPECT_FALSE(contains(dumped, c.secret)) << dumped;
      EXPECT_EQ(dumped.find(secretHex), std::string::npos) << dumped;
      EXPECT_NE(dumped.find(c.visible), std::string::npos) << dumped;

      const std::string text = Asn1Parser::GetNodeText(*root, 100) + Asn1Parser::GetNodeText(*root, 30);
      EXPECT_FALSE(contains(text, c.secret)) << text;
      EXPECT_EQ(text.find(secretHex), std::string::npos) << text;

      Logged hex;
      MemoryByteStream out;
      root->writeToStream(out, &hex.log);
      EXPECT_EQ(out.written(), wire) << "the peer gets the real bytes";
      const std::vector<uint8_t> shown = dumpedBytes(hex.lines());
      ASSERT_EQ(shown.size(), wire.size());
      size_t masked = 0;
      for (size_t i = 0; i < wire.size(); ++i) {
        if (shown[i] != wire[i]) {
          EXPECT_EQ(shown[i], 0x2A) << i;
          ++masked;
        }
      }
      EXPECT_GE(masked, c.secret.size());
      EXPECT_EQ(std::search(shown.begin(), shown.end(), c.secret.begin(), c.secret.end()), shown.end());

      // A view that starts below the secret node masks as well.
      const Asn1Node* deepest = root.get();
      while (deepest->ChildNodeCount()) deepest = deepest->GetChildNode(int64_t(deepest->ChildNodeCount()) - 1);
      if (deepest->isSecret()) {
        EXPECT_FALSE(contains(deepest->GetText(*deepest, 100), c.secret));
        Logged part;
        Asn1Node::dumpNode(part.log, *deepest, 0, "");
        EXPECT_FALSE(contains(part.lines().front(), c.secret));
      }
    }
  }
}

TEST(Asn1NodeSecrets, OnlySecretPositionsAreMasked) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  EXPECT_FALSE(root->isSecret());
  EXPECT_FALSE(root->GetDescendantNodeByPath("/1/1")->isSecret());
  EXPECT_TRUE(root->GetDescendantNodeByPath("/1/2")->isSecret());
  // A [0] below another operation is no password.
  auto other = decode(bytes("3007 020101 6302 8000"));
  EXPECT_FALSE(other->GetDescendantNodeByPath("/1/0")->isSecret());
  auto attr = decode(bytes("300d 0402 636e 3107 0405 616c696365"));
  EXPECT_FALSE(attr->GetDescendantNodeByPath("/1/0")->isSecret());
  // A bind's credentials are secret by their place, whatever their tag; of a SASL bind, only the credentials.
  for (const char* credentials : {"0409 506173737730726421", "8109 506173737730726421", "8209 506173737730726421"}) {
    auto b = decode(bytes(std::string("3015 020101 6010 020103 0400 ") + credentials));
    ASSERT_NE(b->GetDescendantNodeByPath("/1/2"), nullptr) << credentials;
    EXPECT_TRUE(b->GetDescendantNodeByPath("/1/2")->isSecret()) << credentials;
    EXPECT_EQ(b->GetText(*b, 80).find("Passw0rd"), std::string::npos) << credentials;
  }
  auto sasl = decode(bytes("3019 020101 6014 020103 0400 a30d 0405 504c41494e 0404 73656372"));
  EXPECT_FALSE(sasl->GetDescendantNodeByPath("/1/2")->isSecret());
  EXPECT_FALSE(sasl->GetDescendantNodeByPath("/1/2/0")->isSecret());
  EXPECT_TRUE(sasl->GetDescendantNodeByPath("/1/2/1")->isSecret());
}

}  // namespace
}  // namespace asx

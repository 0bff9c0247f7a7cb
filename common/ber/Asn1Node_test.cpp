#include "common/ber/Asn1Node.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/ber/Asn1Util.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

std::string hexOf(const std::vector<uint8_t>& b) { return Asn1Util::ToHexString(b); }

std::unique_ptr<Asn1Node> decode(const std::vector<uint8_t>& wire, const Asn1Limits& limits = {}) {
  auto node = std::make_unique<Asn1Node>();
  size_t pos = 0;
  if (!node->LoadData(wire, pos, limits)) return nullptr;
  return node;
}

// Count of the nodes of a tree, and the structure as text: tag(children) or tag=content.
std::string shape(const Asn1Node& n) {
  std::string s = fmt::format("{:02X}", n.tagByte());
  if (n.ChildNodeCount() == 0) return s + "=" + Asn1Util::ToHexString(n.content());
  s += "(";
  for (size_t i = 0; i < n.ChildNodeCount(); ++i) s += (i ? " " : "") + shape(*n.GetChildNode(int64_t(i)));
  return s + ")";
}

// A SEQUENCE nested n times around an INTEGER.
std::vector<uint8_t> nested(size_t n) {
  std::vector<uint8_t> inner = bytes("020105");
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> outer{0x30};
    Asn1Util::DERLengthEncode(outer, inner.size());
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

TEST(Asn1Node, CapturedMessagesDecodeAndReencodeByteForByte) {
  const std::string_view messages[] = {
      ldapcapture::kBindRequest,       ldapcapture::kWhoAmIRequest,    ldapcapture::kUnbindRequest,
      ldapcapture::kBindResponse,      ldapcapture::kWhoAmIResponse,   ldapcapture::kSearchRequest,
      ldapcapture::kSearchResultEntry, ldapcapture::kSearchResultDone,
  };
  for (std::string_view hex : messages) {
    const auto wire = bytes(hex);
    auto node = decode(wire);
    ASSERT_TRUE(node) << hex;
    EXPECT_EQ(hexOf(node->SaveData()), hexOf(wire));
    EXPECT_EQ(1 + node->lengthByteCount() + node->contentLength(), wire.size());
  }
}

TEST(Asn1Node, BindRequestStructure) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  ASSERT_TRUE(root);
  EXPECT_EQ(shape(*root),
            "30(02=01 60(02=03 04=7569643D616C6963652C6F753D70656F706C652C64633D6578616D706C652C64633D636F6D "
            "80=506173737730726421))");
  const Asn1Node* version = root->GetDescendantNodeByPath("/1/0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->tagByte(), 0x02);
  EXPECT_EQ(version->pathText(), "/1/0");
  EXPECT_EQ(version->depth(), 2u);
  EXPECT_EQ(version->offset(), 7u);
  EXPECT_EQ(root->GetDescendantNodeByPath("/1/1")->asString(), "uid=alice,ou=people,dc=example,dc=com");
  EXPECT_EQ(root->GetChildNode(1)->TagOnly(), 0x60);
  EXPECT_EQ(root->GetChildNode(1)->TagValue(), 0);
  EXPECT_EQ(root->GetChildNode(1)->GetChildNode(2)->TagOnly(), 0x80);
}

TEST(Asn1Node, PathsSelectChildrenByIndex) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  ASSERT_TRUE(root);
  const Asn1Node* bind = root->GetChildNode(1);
  const Asn1Node* version = bind->GetChildNode(0);
  const std::pair<const char*, const Asn1Node*> cases[] = {
      {"", root.get()},    {"   ", root.get()},
      {"/1", bind},        {"/1/0", version},
      {" /1/0 ", version}, {"/ 1 /+0", version},
      {"x/1/0", version},  {"1/0", root->GetChildNode(0)},  // the first part is ignored
      {"/1/3", nullptr},   {"/2", nullptr},
      {"/-1", nullptr},    {"/1/a", nullptr},
      {"/1/", nullptr},    {"/", nullptr},
      {"/1/0/0", nullptr}, {"/99999999999", nullptr},
      {"/1/0x1", nullptr},
  };
  for (auto [path, want] : cases) EXPECT_EQ(root->GetDescendantNodeByPath(path), want) << '"' << path << '"';
  EXPECT_EQ(root->GetChildNode(-1), nullptr);
  EXPECT_EQ(root->GetChildNode(2), nullptr);
}

// What is constructed is decoded as constructed; everything else is a value.
TEST(Asn1Node, DecodingTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"3000", "30="},  // empty container: a primitive without content
      {"3003 020101", "30(02=01)"},
      {"3003 0401ff", "30(04=FF)"},
      {"3005 0403020101", "30(04=020101)"},  // a value that looks like BER stays a value
      {"3004 81020101", "30(81=0101)"},
      {"3003 800141", "30(80=41)"},       // tag number 0 below a constructed node
      {"3003 ffffff", "30=FFFFFF"},       // constructed, content not BER: kept as the content
      {"3004 0201 0102", "30=02010102"},  // child running past its parent
      {"a003 0a0102", "A0(0A=02)"},
      {"2403 040141", "24(04=41)"},  // constructed OCTET STRING
      {"0303 06 c0 ff", "03=C0FF"},  // BIT STRING: the unused-bits octet is no content
      {"0500", "05="},
      {"3006 3004 3002 0500", "30(30(30(05=)))"},
      {"3104 0400 0400", "31(04= 04=)"},
  };
  for (auto [hex, want] : cases) {
    const auto wire = bytes(hex);
    auto node = decode(wire);
    ASSERT_TRUE(node) << hex;
    EXPECT_EQ(shape(*node), want) << hex;
    EXPECT_EQ(hexOf(node->SaveData()), hexOf(wire)) << hex;
  }
  auto bits = decode(bytes("030306c0ff"));
  EXPECT_EQ(bits->unusedBitCount(), 6);
  EXPECT_EQ(bits->contentLength(), 3u);
}

TEST(Asn1Node, MalformedElementsFailAndLeaveThePosition) {
  const char* cases[] = {
      "",
      "30",
      "3080 0000",  // indefinite length
      "0480",
      "3005 020101",      // content runs past the input
      "048501 00000000",  // more than four significant length octets
      "04ff",
      "1f0100",  // multi-octet identifier
      "3f01 0100",
      "0000",  // tag number 0 at the root
      "0300",  // BIT STRING without its unused-bits octet
      "8000",
  };
  for (const char* hex : cases) {
    const auto wire = bytes(hex);
    Asn1Node node;
    node.SetData(bytes("41"));
    size_t pos = 0;
    EXPECT_FALSE(node.LoadData(wire, pos)) << hex;
    EXPECT_EQ(pos, 0u) << hex;
    EXPECT_EQ(node.ChildNodeCount(), 0u) << hex;
    EXPECT_TRUE(node.content().empty()) << hex;
  }
}

TEST(Asn1Node, EveryTruncationOfARealMessageFails) {
  const auto wire = bytes(ldapcapture::kSearchResultEntry);
  for (size_t n = 0; n < wire.size(); ++n) {
    const std::vector<uint8_t> part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    Asn1Node node;
    size_t pos = 0;
    EXPECT_FALSE(node.LoadData(part, pos)) << n;
  }
}

TEST(Asn1Node, ReadsOneElementAtThePosition) {
  const auto wire = bytes("ffff 020107 04026869 ee");
  Asn1Node node;
  size_t pos = 2;
  ASSERT_TRUE(node.LoadData(wire, pos));
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(hexOf(node.SaveData()), "020107");
  ASSERT_TRUE(node.LoadData(wire, pos));
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(node.asString(), "hi");
  EXPECT_FALSE(node.LoadData(wire, pos));
  pos = 100;
  EXPECT_FALSE(node.LoadData(wire, pos));
  EXPECT_EQ(pos, 100u);
}

TEST(Asn1Node, EncapsulatedDecodingOnRequest) {
  struct Case {
    const char* hex;
    const char* shape;
    const char* reencoded;
  };
  const Case cases[] = {
      {"3006 0404 04020101", "30(04(04=0101))", "3006040404020101"},
      {"3006 0404 04810141", "30(04(04=41))", "30050403040141"},  // nested long form: shorter again
      {"3005 8403 040141", "30(84(04=41))", "30058403040141"},    // the tag number counts, not the class
      {"3004 0402 ffff", "30(04=FFFF)", "30040402FFFF"},
      {"3004 0402 0000", "30(04=0000)", "300404020000"},  // tag number 0 below a primitive: a value
      {"3007 0305 00 05000500", "30(03(05= 05=))",
       "3007030500"
       "05000500"},
  };
  for (const auto& c : cases) {
    Asn1Node node;
    node.setDecodeEncapsulated(true);
    size_t pos = 0;
    const auto wire = bytes(c.hex);
    ASSERT_TRUE(node.LoadData(wire, pos)) << c.hex;
    EXPECT_EQ(shape(node), c.shape) << c.hex;
    EXPECT_EQ(hexOf(node.SaveData()), c.reencoded) << c.hex;
  }
  Asn1Node node;
  node.setDecodeEncapsulated(true);
  size_t pos = 0;
  ASSERT_TRUE(node.LoadData(bytes("0404 04810141"), pos));
  EXPECT_EQ(hexOf(node.Data()), "040141");
  EXPECT_EQ(node.GetChildNode(0)->asString(), "A");
}

TEST(Asn1Node, DepthIsCappedBeforeAllocation) {
  auto ok = decode(nested(64));
  ASSERT_TRUE(ok);
  EXPECT_EQ(hexOf(ok->SaveData()), hexOf(nested(64)));
  EXPECT_FALSE(decode(nested(65))) << "65 levels below the root";
  Asn1Limits shallow;
  shallow.maxDepth = 3;
  EXPECT_TRUE(decode(nested(3), shallow));
  EXPECT_FALSE(decode(nested(4), shallow));
  shallow.maxDepth = 1000;
  EXPECT_FALSE(decode(nested(65), shallow)) << "never above the hard cap";
}

TEST(Asn1Node, HostileNestingNeverExhaustsTheStack) {
  // 200000 nested constructed headers with long-form lengths: no recursion past the cap.
  std::vector<uint8_t> wire;
  const size_t levels = 200000;
  for (size_t i = 0; i < levels; ++i) {
    const size_t rest = (levels - i - 1) * 6 + 2;
    wire.push_back(0x30);
    wire.push_back(0x84);
    for (int s = 24; s >= 0; s -= 8) wire.push_back(static_cast<uint8_t>(rest >> s));
  }
  wire.push_back(0x05);
  wire.push_back(0x00);
  Asn1Limits big;
  big.maxSize = wire.size();
  EXPECT_FALSE(decode(wire, big));
}

TEST(Asn1Node, ElementCountAndSizeAreCapped) {
  // A SET of 1000 empty OCTET STRINGs: 1001 nodes.
  std::vector<uint8_t> wire{0x31, 0x82, 0x07, 0xD0};
  for (int i = 0; i < 1000; ++i) wire.insert(wire.end(), {0x04, 0x00});
  Asn1Limits limits;
  limits.maxElements = 1001;
  EXPECT_TRUE(decode(wire, limits));
  limits.maxElements = 1000;
  EXPECT_FALSE(decode(wire, limits));
  limits = {};
  limits.maxSize = wire.size();
  EXPECT_TRUE(decode(wire, limits));
  limits.maxSize = wire.size() - 1;
  EXPECT_FALSE(decode(wire, limits));
}

TEST(Asn1Node, BuiltTreesAreCappedToo) {
  auto root = std::make_unique<Asn1Node>();
  Asn1Node* leaf = root.get();
  for (size_t i = 0; i < Asn1Node::kMaxDepth; ++i) leaf = &leaf->AddChild(BEREncoder::createSequence(true));
  EXPECT_EQ(leaf->depth(), Asn1Node::kMaxDepth);
  EXPECT_THROW(leaf->AddChild(BEREncoder::createInt(1)), RangeError);
  auto pair = BEREncoder::createSequence(true);
  pair->AddChild(BEREncoder::createInt(1));
  EXPECT_THROW(leaf->parent()->AddChild(std::move(pair)), RangeError) << "the added subtree counts";
  const auto wire = root->SaveData();
  auto back = decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(hexOf(back->SaveData()), hexOf(wire));
  auto copy = back->Clone();
  EXPECT_EQ(hexOf(copy->SaveData()), hexOf(wire));
  // The views walk the deepest tree there can be.
  const std::string text = back->GetText(*back, 100);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65);
  EXPECT_NE(text.find(std::string(3 * 64, ' ') + " SEQUENCE"), std::string::npos);
}

TEST(Asn1Node, ChangesRecalculateTheTree) {
  auto root = BEREncoder::createSequence(true);
  Asn1Node& first = root->AddChild(BEREncoder::createInt(5));
  Asn1Node& set = root->AddChild(BEREncoder::createSequence(true));
  set.setTagByte(0x31);
  Asn1Node& value = set.AddChild(BEREncoder::createOctetString("a"));
  EXPECT_EQ(hexOf(root->SaveData()),
            "3008"
            "020105"
            "3103040161");
  EXPECT_EQ(root->contentLength(), 8u);
  EXPECT_EQ(set.offset(), 5u);
  EXPECT_EQ(value.offset(), 7u);
  EXPECT_EQ(value.depth(), 2u);
  EXPECT_EQ(value.pathText(), "/1/0");

  value.SetData(std::vector<uint8_t>(200, 0x41));  // lengths grow into the long form upwards
  EXPECT_EQ(value.lengthByteCount(), 2u);
  EXPECT_EQ(set.contentLength(), 203u);
  EXPECT_EQ(root->contentLength(), 3u + 206u);
  EXPECT_EQ(root->lengthByteCount(), 2u);
  EXPECT_EQ(first.offset(), 3u);
  EXPECT_EQ(value.offset(), 9u);
  EXPECT_EQ(root->SaveData().size(), 3u + 209u);

  EXPECT_THROW(set.SetData(bytes("41")), Error);
  try {
    set.SetData(bytes("41"));
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Constructed node can't hold simple data.");
  }
  EXPECT_THROW(first.AddChild(BEREncoder::createInt(1)), Error) << "a node with content";
  EXPECT_THROW(root->AddChild(nullptr), ArgumentError);
  EXPECT_THROW(first.setTagByte(0x1F), RangeError);

  set.ClearAll();
  EXPECT_EQ(hexOf(root->SaveData()), "30050201053100");
  EXPECT_EQ(root->contentLength(), 5u);
}

TEST(Asn1Node, EncodingIsExactWithoutAutomaticRecalculation) {
  auto root = BEREncoder::createSequence(true);
  root->setAutoRecalculate(false);
  Asn1Node& child = root->AddChild(BEREncoder::createOctetString("x"));
  child.setAutoRecalculate(false);
  child.SetData(std::vector<uint8_t>(130, 0x42));
  EXPECT_EQ(root->contentLength(), 0u) << "stale until recalculated";
  const auto wire = root->SaveData();
  EXPECT_EQ(hexOf(wire).substr(0, 12), "308185048182");
  EXPECT_EQ(wire.size(), 3u + 3u + 130u);
  root->RecalculateTreePar();
  EXPECT_EQ(root->contentLength(), 133u);
}

TEST(Asn1Node, LoadingIntoAChildReplacesItsSubtree) {
  auto root = decode(bytes(ldapcapture::kBindRequest));
  ASSERT_TRUE(root);
  Asn1Node* bind = root->GetChildNode(1);
  const auto replacement = bytes("4200");
  size_t pos = 0;
  ASSERT_TRUE(bind->LoadData(replacement, pos));
  EXPECT_EQ(hexOf(root->SaveData()),
            "3005020101"
            "4200");
  EXPECT_EQ(root->contentLength(), 5u);
}

// Decoded nodes live in their tree's arena; built and decoded parts mix freely
// and everything is released (the sanitizer build checks for leaks).
TEST(Asn1Node, DecodedTreesCanBeChangedAndReloaded) {
  const auto entry = bytes(ldapcapture::kSearchResultEntry);
  Asn1Node root;
  for (int round = 0; round < 3; ++round) {
    size_t pos = 0;
    ASSERT_TRUE(root.LoadData(entry, pos));
    EXPECT_EQ(root.SaveData(), entry);
  }
  Asn1Node* values = root.GetDescendantNodeByPath("/1/1/7/1");
  ASSERT_TRUE(values);
  values->AddChild(BEREncoder::createOctetString("cn=ops,ou=groups,dc=example,dc=com"));
  EXPECT_EQ(values->ChildNodeCount(), 3u);
  EXPECT_EQ(root.GetDescendantNodeByPath("/1/1/7/1/2")->asString(), "cn=ops,ou=groups,dc=example,dc=com");
  root.GetDescendantNodeByPath("/1/0")->SetData(bytes("41"));

  // A node below loads a message of its own.
  Asn1Node* dn = root.GetDescendantNodeByPath("/1/1/0");
  const auto bind = bytes(ldapcapture::kBindRequest);
  size_t pos = 0;
  ASSERT_TRUE(dn->LoadData(bind, pos));
  EXPECT_EQ(dn->SaveData(), bind);
  EXPECT_EQ(dn->GetDescendantNodeByPath("/1/1")->asString(), "uid=alice,ou=people,dc=example,dc=com");
  EXPECT_EQ(root.GetDescendantNodeByPath("/1/1/0/1/1")->pathText(), "/1/1/0/1/1");
  dn->GetChildNode(1)->AddChild(BEREncoder::createInt(7));

  // Loaded again: the built parts go, the tree is the message again.
  pos = 0;
  ASSERT_TRUE(root.LoadData(entry, pos));
  EXPECT_EQ(root.SaveData(), entry);
  root.ClearAll();
  root.AddChild(BEREncoder::createInt(1));
  EXPECT_EQ(hexOf(root.SaveData()), "3003020101");

  auto built = BEREncoder::createSequence(true);
  Asn1Node& inner = built->AddChild(BEREncoder::createSequence(true));
  pos = 0;
  ASSERT_TRUE(inner.LoadData(entry, pos));
  EXPECT_EQ(built->contentLength(), entry.size());
}

TEST(Asn1Node, CloneIsADeepCopy) {
  auto root = decode(bytes(ldapcapture::kSearchRequest));
  ASSERT_TRUE(root);
  auto copy = root->GetChildNode(1)->Clone();
  EXPECT_EQ(copy->parent(), nullptr);
  EXPECT_EQ(copy->offset(), 0u);
  EXPECT_EQ(copy->GetChildNode(6)->pathText(), "/6");
  EXPECT_EQ(hexOf(copy->SaveData()), hexOf(root->GetChildNode(1)->SaveData()));
  root.reset();
  EXPECT_EQ(copy->GetChildNode(0)->asString(), "ou=people,dc=example,dc=com");
}

TEST(Asn1Node, DataAndText) {
  auto root = decode(bytes(ldapcapture::kWhoAmIResponse));
  ASSERT_TRUE(root);
  const Asn1Node* value = root->GetDescendantNodeByPath("/1/3");
  EXPECT_EQ(value->asString(), "dn:uid=alice,ou=people,dc=example,dc=com");
  EXPECT_EQ(hexOf(root->GetChildNode(0)->Data()), "02");
  EXPECT_EQ(hexOf(root->GetChildNode(1)->Data()), hexOf(root->GetChildNode(1)->SaveData()).substr(4));
  auto bad = decode(bytes("0402c328"));
  EXPECT_EQ(bad->asString(), "\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace asx

#pragma once
// One BER element (X.690) and its subtree, as LDAP messages are read and
// written: parsed from bytes within fixed bounds, written back with the
// shortest definite lengths, and shown in two log views.
//
// The nodes and values a LoadData call creates live in an arena of the node
// it was called on, released when that node is loaded again or destroyed;
// built nodes live on the heap.
//
// Only single-octet identifiers are handled (tag numbers 0 to 30). No tree,
// decoded or built, is deeper than kMaxDepth, so that every walk over a tree
// (views, copy, encoding, recalculation) has a bounded recursion; the
// destructor does not recurse at all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asx {

class ByteStream;
class LogDispatcher;

// Bounds of one decode. Each is checked before the memory it guards is
// allocated; a decode that would pass one fails as a whole.
struct Asn1Limits {
  // Content of the largest LDAP message taken from a connection.
  static constexpr size_t kLdapMessageContent = 5242880;

  size_t maxDepth = 64;                      // levels below the root (at most Asn1Node::kMaxDepth)
  size_t maxElements = 100000;               // nodes created, also those of attempts given up
  size_t maxSize = kLdapMessageContent + 6;  // identifier, length field and content of the element
};

class Asn1Node {
 public:
  static constexpr size_t kMaxDepth = 64;

  // An empty root node: SEQUENCE (0x30), no content, no children.
  Asn1Node();
  ~Asn1Node();
  Asn1Node(const Asn1Node&) = delete;
  Asn1Node& operator=(const Asn1Node&) = delete;

  // A deep copy of this subtree as a new root.
  std::unique_ptr<Asn1Node> Clone() const;

  // Replaces this node's subtree by the element at input[position] and moves
  // position past it; references to the nodes below it become invalid.
  // Constructed elements become containers (a constructed element whose
  // content is not a sequence of elements is kept as a primitive with that
  // content); primitive elements keep their content as a value, unless
  // decodeEncapsulated is set (see there). Returns false, with position
  // unchanged and the node emptied, when the element is malformed, runs past
  // the input or would pass a limit. Never reads outside input.
  bool LoadData(std::span<const uint8_t> input, size_t& position, const Asn1Limits& limits = {});

  // The encoding of this subtree (definite, shortest lengths), computed from
  // the tree itself whatever autoRecalculate says. Throws RangeError for a
  // content above 4 GiB.
  std::vector<uint8_t> SaveData() const;
  void SaveData(std::vector<uint8_t>& out) const;  // appends
  // Writes the encoding in one write; with a log that takes level 7, first logs
  // it as a hex dump of 16 bytes a row, secret values (isSecret) shown as 0x2A.
  void writeToStream(ByteStream& out, const LogDispatcher* log) const;

  // Appends child (a root) and returns it. Throws ArgumentError for none,
  // Error("Simple node can't hold children.") when this node holds content and
  // RangeError when the tree would get deeper than kMaxDepth.
  Asn1Node& AddChild(std::unique_ptr<Asn1Node> child);
  // Sets the content of a node without children. Throws
  // Error("Constructed node can't hold simple data.") on a node with children.
  void SetData(std::span<const uint8_t> data);
  // Removes content and all children (references to them become invalid).
  void ClearAll();

  // None when index is negative or not below ChildNodeCount().
  const Asn1Node* GetChildNode(int64_t index) const;
  Asn1Node* GetChildNode(int64_t index);
  size_t ChildNodeCount() const { return children_.size(); }
  // With children: their concatenated encodings; otherwise the content.
  std::vector<uint8_t> Data() const;
  uint8_t TagOnly() const { return tagByte_ & 0xE0; }
  uint8_t TagValue() const { return tagByte_ & 0x1F; }
  // Data() as UTF-8; invalid sequences become U+FFFD.
  std::string asString() const;

  // "/1/0" names child 0 of child 1 of this node. A missing, empty or blank
  // path gives this node; the part before the first "/" is ignored; a part
  // that is not a decimal number or a missing child gives none.
  const Asn1Node* GetDescendantNodeByPath(std::string_view path) const;
  Asn1Node* GetDescendantNodeByPath(std::string_view path);

  // Recomputes lengths, offsets, depths and positions of the whole tree, from
  // its root. Runs after every change while autoRecalculate is set.
  void RecalculateTreePar();

  // Line dump of the subtree at level 7 (file "Asn1Node", member "dumpNode"),
  // preceded by "Dump: " + caption when the caption is not empty. Built only
  // when the log takes level 7. Values are shown for OCTET STRING, INTEGER,
  // ENUMERATED, BOOLEAN and a few more; secret values as "***".
  static void dumpNode(const LogDispatcher& log, const Asn1Node& node, int depth, const std::string& caption);
  // Tabular text of the subtree (offset, length, length octets, indented tag
  // name and value), indented relative to startNode; lines end in "\r\n" and
  // values longer than lineLength continue on further lines. Control
  // characters of text values show as "."; secret values as "***".
  std::string GetText(const Asn1Node& startNode, int lineLength) const;

  // True when this node or one above it holds a value that logs must not show:
  // a bind's simple password or SASL credentials, an extended request's value,
  // or the values of a password attribute (userPassword, unicodePwd...) in
  // attribute lists and assertions.
  bool isSecret() const;

  // Data model.
  uint8_t tagByte() const { return tagByte_; }
  // Throws RangeError for tag number 31 (multi-octet identifiers).
  void setTagByte(uint8_t tagByte);
  // The unused bits of a BIT STRING (identifier exactly 0x03), else 0.
  uint8_t unusedBitCount() const { return unusedBitCount_; }
  void setUnusedBitCount(uint8_t count);
  std::span<const uint8_t> content() const { return content_; }
  const Asn1Node* parent() const { return parent_; }
  Asn1Node* parent() { return parent_; }
  // "" for the root, else the parent's path + "/" + the index among siblings.
  std::string pathText() const;
  // As of the last recalculation:
  uint64_t offset() const { return offset_; }
  uint64_t contentLength() const { return contentLength_; }
  size_t lengthByteCount() const { return lengthByteCount_; }
  size_t depth() const { return depth_; }

  bool autoRecalculate() const { return autoRecalculate_; }
  void setAutoRecalculate(bool on) { autoRecalculate_ = on; }
  // When set (inherited by decoded children), a primitive of a string-like tag
  // number (3, 4, 8, 12, 16, 17, 19-22, 24-28, any class) whose content is a
  // sequence of BER elements is decoded as a container of them. Off by
  // default: a value that looks like BER stays a value.
  bool decodeEncapsulated() const { return decodeEncapsulated_; }
  void setDecodeEncapsulated(bool on) { decodeEncapsulated_ = on; }

 private:
  struct DecodeState;
  struct Header;
  // Deletes heap nodes; only destroys arena nodes (their memory goes with the arena).
  struct NodeDeleter {
    void operator()(Asn1Node* node) const;
  };
  using NodePtr = std::unique_ptr<Asn1Node, NodeDeleter>;
  using SecretRanges = std::vector<std::pair<size_t, size_t>>;  // offset, count

  Asn1Node(Asn1Node* parent, uint32_t index, bool decodeEncapsulated, std::pmr::memory_resource* arena);

  // False when the element at pos is not one this codec reads or does not fit into in.
  static bool readHeader(std::span<const uint8_t> in, size_t pos, Header& h);
  // The number of elements in in[start, end of in) when every one of them can
  // be read as a child of a container with identifier parentId, else 0.
  static size_t countChildren(std::span<const uint8_t> in, size_t start, uint8_t parentId);
  bool decodeElement(std::span<const uint8_t> in, size_t& pos, size_t depth, DecodeState& st);
  bool decodePrimitive(std::span<const uint8_t> in, size_t& pos, const Header& h, size_t depth, DecodeState& st);
  bool decodeContainer(std::span<const uint8_t> in, size_t& pos, const Header& h, size_t depth, DecodeState& st);
  void noteDecoded(size_t pos, const Header& h, size_t depth, DecodeState& st);

  uint64_t computeLengths(std::vector<uint64_t>& lengths) const;
  std::unique_ptr<Asn1Node> cloneTree() const;
  void encode(std::vector<uint8_t>& out, const std::vector<uint64_t>& lengths, size_t& slot, bool masked,
              bool secretAbove, SecretRanges* secrets) const;
  void encodeTo(std::vector<uint8_t>& out, SecretRanges* secrets) const;

  void recalcLengths();
  void recalcPositions();
  void recalculateIfAuto() {
    if (autoRecalculate_) RecalculateTreePar();
  }
  size_t actualDepth() const;
  size_t height() const;
  void destroyChildren();
  bool ownsPureArena() const { return arena_ && !arenaHasHeap_; }
  Asn1Node* arenaOwner();
  void noteHeapBelowArena();
  bool holdsSecret() const;

  void dumpLines(const LogDispatcher& log, bool masked) const;
  void appendText(std::string& out, int lineLength, size_t level, bool masked) const;

  // Declared first so that it outlives the nodes and bytes allocated in it.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  uint8_t tagByte_ = 0x30;
  uint8_t unusedBitCount_ = 0;
  uint8_t lengthByteCount_ = 1;
  bool autoRecalculate_ = true;
  bool decodeEncapsulated_ = false;
  bool inArena_ = false;       // allocated in an arena of a node above
  bool arenaHasHeap_ = false;  // arena_ holds nodes with heap parts below them
  uint32_t depth_ = 0;
  uint32_t index_ = 0;
  uint64_t offset_ = 0;
  uint64_t contentLength_ = 0;
  Asn1Node* parent_ = nullptr;
  std::pmr::vector<uint8_t> content_;
  std::pmr::vector<NodePtr> children_;
};

}  // namespace asx

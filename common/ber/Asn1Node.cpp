#include "common/ber/Asn1Node.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <charconv>

#include "common/token/ByteStream.h"
#include "common/util/Error.h"
#include "common/log/Log.h"
#include "common/ber/Asn1Util.h"

namespace asx {

namespace {

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kBitString = 0x03;

// Tag numbers of the string-like types that may carry encapsulated BER.
bool mayEncapsulate(uint8_t id) {
  switch (id & 0x1F) {
    case 3:
    case 4:
    case 8:
    case 12:
    case 16:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28: return true;
    default: return false;
  }
}

}  // namespace

// Identifier and length field of one element that lies wholly inside the input.
struct Asn1Node::Header {
  uint8_t id = 0;
  size_t headerLength = 0;
  size_t contentLength = 0;
  size_t total() const { return headerLength + contentLength; }
};

struct Asn1Node::DecodeState {
  size_t maxDepth;
  size_t maxElements;
  size_t maxCopied;  // content bytes copied, also by attempts given up
  size_t base;       // input position of the element loaded
  std::pmr::memory_resource* arena;
  size_t elements = 1;
  size_t copied = 0;
  bool minimal = true;   // every length field in its shortest form
  bool aborted = false;  // a limit was reached: no fallback, the whole decode fails
};

bool Asn1Node::readHeader(std::span<const uint8_t> in, size_t pos, Header& h) {
  if (pos >= in.size() || in.size() - pos < 2) return false;
  h.id = in[pos];
  if ((h.id & 0x1F) == 0x1F) return false;  // multi-octet identifier
  size_t p = pos + 1;
  int64_t length = in[p];
  if (length < 0x80) {
    ++p;
  } else {
    bool indefinite = false;
    length = Asn1Util::DerLengthDecode(in, p, indefinite);
    if (length < 0) return false;
  }
  if (static_cast<uint64_t>(length) > in.size() - p) return false;
  h.headerLength = p - pos;
  h.contentLength = static_cast<size_t>(length);
  return true;
}

// The number of elements in in[start, end) when every one of them can be read
// as a child of a container with identifier parentId, else 0. Checked before
// any child is allocated, so that malformed content costs no allocation.
size_t Asn1Node::countChildren(std::span<const uint8_t> in, size_t start, uint8_t parentId) {
  size_t n = 0;
  for (size_t p = start; p < in.size(); ++n) {
    Header h;
    if (!readHeader(in, p, h)) return 0;
    if (h.id == kBitString && h.contentLength == 0) return 0;
    // Tag number 0 is only taken below a constructed identifier.
    if (!(parentId & kConstructed) && (h.id & 0x1F) == 0 && !(h.id & kConstructed)) return 0;
    p += h.total();
  }
  return n;
}

void Asn1Node::NodeDeleter::operator()(Asn1Node* node) const {
  if (node->inArena_) {
    node->~Asn1Node();
  } else {
    delete node;
  }
}

Asn1Node::Asn1Node() = default;

Asn1Node::Asn1Node(Asn1Node* parent, uint32_t index, bool decodeEncapsulated, std::pmr::memory_resource* arena)
    : decodeEncapsulated_(decodeEncapsulated),
      inArena_(true),
      index_(index),
      parent_(parent),
      content_(arena),
      children_(arena) {}

Asn1Node::~Asn1Node() { destroyChildren(); }

// Without recursion, but for nodes below that hold arenas of their own (one
// level per arena on a path, so within the depth cap): a hostile or careless
// tree must not exhaust the stack. Children that are all in this node's arena,
// with nothing on the heap below them, go with the arena without being
// destroyed one by one.
void Asn1Node::destroyChildren() {
  if (children_.empty()) return;
  if (ownsPureArena()) {
    for (auto& c : children_) (void)c.release();
    children_.clear();
    return;
  }
  boost::container::small_vector<NodePtr, 64> pending;
  for (auto& c : children_) pending.push_back(std::move(c));
  children_.clear();
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    if (n->arena_) {
      n->destroyChildren();  // they live in its arena: they must go before it
    } else {
      for (auto& c : n->children_) pending.push_back(std::move(c));
      n->children_.clear();
    }
  }
}

// The node whose arena holds the children of this node, if any.
Asn1Node* Asn1Node::arenaOwner() {
  if (arena_) return this;
  if (!inArena_) return nullptr;
  Asn1Node* n = parent_;
  while (n && !n->arena_) n = n->parent_;
  return n;
}

void Asn1Node::noteHeapBelowArena() {
  if (Asn1Node* owner = arenaOwner()) owner->arenaHasHeap_ = true;
}

std::unique_ptr<Asn1Node> Asn1Node::Clone() const {
  std::unique_ptr<Asn1Node> copy = cloneTree();
  copy->RecalculateTreePar();
  return copy;
}

std::unique_ptr<Asn1Node> Asn1Node::cloneTree() const {
  auto copy = std::make_unique<Asn1Node>();
  copy->tagByte_ = tagByte_;
  copy->unusedBitCount_ = unusedBitCount_;
  copy->autoRecalculate_ = autoRecalculate_;
  copy->decodeEncapsulated_ = decodeEncapsulated_;
  copy->content_.assign(content_.begin(), content_.end());
  copy->children_.reserve(children_.size());
  for (const auto& c : children_) {
    NodePtr child(c->cloneTree().release());
    child->parent_ = copy.get();
    child->index_ = static_cast<uint32_t>(copy->children_.size());
    copy->children_.push_back(std::move(child));
  }
  return copy;
}

// ---- decoding

bool Asn1Node::LoadData(std::span<const uint8_t> input, size_t& position, const Asn1Limits& limits) {
  destroyChildren();
  content_.clear();
  unusedBitCount_ = 0;
  const size_t depth = actualDepth();
  const size_t maxDepth = std::min(limits.maxDepth, kMaxDepth);
  Header h;
  bool ok = false;
  bool minimal = false;
  if (readHeader(input, position, h) && h.total() <= limits.maxSize && depth <= maxDepth && limits.maxElements >= 1) {
    // Sized for a typical message in one block; larger trees grow it geometrically.
    if (arena_) {
      arena_->release();
    } else {
      if (inArena_ && parent_) parent_->noteHeapBelowArena();  // the arena object itself
      arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(std::clamp<size_t>(32 * h.total(), 2048, 65536));
    }
    arenaHasHeap_ = false;
    const size_t maxCopied = limits.maxSize > SIZE_MAX / 2 ? SIZE_MAX : 2 * limits.maxSize;
    DecodeState st{maxDepth, limits.maxElements, maxCopied, position, arena_.get()};
    size_t pos = position;
    ok = decodeElement(input.first(position + h.total()), pos, depth, st);
    if (ok) position = pos;
    minimal = st.minimal;
  }
  if (!ok) {
    destroyChildren();
    content_.clear();
    unusedBitCount_ = 0;
  }
  // A root read from shortest forms already holds what a recalculation would give.
  if (!(ok && minimal && !parent_)) RecalculateTreePar();
  return ok;
}

bool Asn1Node::decodeElement(std::span<const uint8_t> in, size_t& pos, size_t depth, DecodeState& st) {
  Header h;
  if (!readHeader(in, pos, h)) return false;
  if ((h.id & kConstructed) || (decodeEncapsulated_ && mayEncapsulate(h.id))) {
    if (decodeContainer(in, pos, h, depth, st)) return true;
    if (st.aborted) return false;
  }
  return decodePrimitive(in, pos, h, depth, st);
}

void Asn1Node::noteDecoded(size_t pos, const Header& h, size_t depth, DecodeState& st) {
  tagByte_ = h.id;
  offset_ = pos - st.base;
  depth_ = static_cast<uint32_t>(depth);
  contentLength_ = h.contentLength;
  lengthByteCount_ = static_cast<uint8_t>(h.headerLength - 1);
  if (lengthByteCount_ != Asn1Util::DERLengthSize(h.contentLength)) st.minimal = false;
}

bool Asn1Node::decodePrimitive(std::span<const uint8_t> in, size_t& pos, const Header& h, size_t depth,
                               DecodeState& st) {
  const bool belowConstructed = parent_ && (parent_->tagByte_ & kConstructed);
  if (!belowConstructed && (h.id & 0x1F) == 0) return false;
  if (h.id == kBitString && h.contentLength == 0) return false;
  if (h.contentLength > st.maxCopied - st.copied) {
    st.aborted = true;
    return false;
  }
  st.copied += h.contentLength;
  const auto start = in.begin() + static_cast<std::ptrdiff_t>(pos + h.headerLength);
  const auto end = start + static_cast<std::ptrdiff_t>(h.contentLength);
  if (h.id == kBitString) {
    unusedBitCount_ = *start;
    content_.assign(start + 1, end);
  } else {
    content_.assign(start, end);
  }
  noteDecoded(pos, h, depth, st);
  pos += h.total();
  return true;
}

bool Asn1Node::decodeContainer(std::span<const uint8_t> in, size_t& pos, const Header& h, size_t depth,
                               DecodeState& st) {
  size_t start = pos + h.headerLength;
  const size_t end = pos + h.total();
  uint8_t unused = 0;
  if (h.id == kBitString) {
    if (start == end) return false;
    unused = in[start++];
  }
  if (start == end) return false;  // empty: taken as a primitive without content
  const std::span<const uint8_t> content = in.first(end);
  const size_t count = countChildren(content, start, h.id);
  if (count == 0) return false;
  if (depth + 1 > st.maxDepth || count > st.maxElements - st.elements) {
    st.aborted = true;
    return false;
  }
  st.elements += count;

  const uint8_t oldTag = tagByte_;
  tagByte_ = h.id;  // children look at their parent's identifier
  unusedBitCount_ = unused;
  children_.reserve(count);
  size_t p = start;
  for (size_t i = 0; i < count; ++i) {
    void* memory = st.arena->allocate(sizeof(Asn1Node), alignof(Asn1Node));
    NodePtr child(new (memory) Asn1Node(this, static_cast<uint32_t>(i), decodeEncapsulated_, st.arena));
    if (!child->decodeElement(content, p, depth + 1, st)) {
      destroyChildren();
      tagByte_ = oldTag;
      unusedBitCount_ = 0;
      return false;
    }
    children_.push_back(std::move(child));
  }
  noteDecoded(pos, h, depth, st);
  pos = end;
  return true;
}

// ---- encoding

// Content lengths of the subtree in pre-order; returns this node's.
uint64_t Asn1Node::computeLengths(std::vector<uint64_t>& lengths) const {
  const size_t slot = lengths.size();
  lengths.push_back(0);
  uint64_t length = tagByte_ == kBitString ? 1 : 0;
  if (children_.empty()) {
    length += content_.size();
  } else {
    for (const auto& c : children_) {
      const uint64_t cl = c->computeLengths(lengths);
      length += 1 + Asn1Util::DERLengthSize(cl) + cl;
    }
  }
  lengths[slot] = length;
  return length;
}

// With secrets, notes where the content of each outermost secret node lies;
// secretAbove says that the node is secret by what lies above it.
void Asn1Node::encode(std::vector<uint8_t>& out, const std::vector<uint64_t>& lengths, size_t& slot, bool masked,
                      bool secretAbove, SecretRanges* secrets) const {
  out.push_back(tagByte_);
  Asn1Util::DERLengthEncode(out, lengths[slot++]);
  if (tagByte_ == kBitString) out.push_back(unusedBitCount_);
  if (secrets && !masked && (secretAbove || holdsSecret())) {
    masked = true;
    secrets->emplace_back(out.size(), static_cast<size_t>(lengths[slot - 1] - (tagByte_ == kBitString ? 1 : 0)));
  }
  if (children_.empty()) {
    out.insert(out.end(), content_.begin(), content_.end());
  } else {
    for (const auto& c : children_) c->encode(out, lengths, slot, masked, false, secrets);
  }
}

void Asn1Node::encodeTo(std::vector<uint8_t>& out, SecretRanges* secrets) const {
  std::vector<uint64_t> lengths;
  const uint64_t total = computeLengths(lengths);
  out.reserve(out.size() + 1 + Asn1Util::DERLengthSize(total) + total);
  size_t slot = 0;
  encode(out, lengths, slot, false, secrets && parent_ && parent_->isSecret(), secrets);
}

std::vector<uint8_t> Asn1Node::SaveData() const {
  std::vector<uint8_t> out;
  encodeTo(out, nullptr);
  return out;
}

void Asn1Node::SaveData(std::vector<uint8_t>& out) const { encodeTo(out, nullptr); }

void Asn1Node::writeToStream(ByteStream& out, const LogDispatcher* log) const {
  std::vector<uint8_t> bytes;
  if (log && log->admits(7)) {
    SecretRanges secrets;
    encodeTo(bytes, &secrets);
    std::vector<uint8_t> shown = bytes;
    for (auto [at, count] : secrets) std::fill_n(shown.begin() + static_cast<std::ptrdiff_t>(at), count, 0x2A);
    log->hexDumpMultiLine(16, shown, 0, shown.size());
  } else {
    encodeTo(bytes, nullptr);
  }
  out.write(bytes);
}

// ---- changes

Asn1Node& Asn1Node::AddChild(std::unique_ptr<Asn1Node> child) {
  if (!child) throw ArgumentError("child");
  if (!content_.empty()) throw Error("Simple node can't hold children.");
  if (actualDepth() + 1 + child->height() > kMaxDepth) {
    throw RangeError("BER tree deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  noteHeapBelowArena();
  child->parent_ = this;
  child->index_ = static_cast<uint32_t>(children_.size());
  children_.push_back(NodePtr(child.release()));
  Asn1Node& added = *children_.back();
  recalculateIfAuto();
  return added;
}

void Asn1Node::SetData(std::span<const uint8_t> data) {
  if (!children_.empty()) throw Error("Constructed node can't hold simple data.");
  content_.assign(data.begin(), data.end());
  recalculateIfAuto();
}

void Asn1Node::ClearAll() {
  destroyChildren();
  content_.clear();
  recalculateIfAuto();
}

void Asn1Node::setTagByte(uint8_t tagByte) {
  if ((tagByte & 0x1F) == 0x1F) throw RangeError("BER tag number 31 (multi-octet identifiers) is not handled");
  tagByte_ = tagByte;
  if (tagByte_ != kBitString) unusedBitCount_ = 0;
  recalculateIfAuto();
}

void Asn1Node::setUnusedBitCount(uint8_t count) {
  if (tagByte_ == kBitString) unusedBitCount_ = count;
}

// ---- recalculation

void Asn1Node::RecalculateTreePar() {
  Asn1Node* root = this;
  while (root->parent_) root = root->parent_;
  root->recalcLengths();
  root->offset_ = 0;
  root->depth_ = 0;
  root->recalcPositions();
}

void Asn1Node::recalcLengths() {
  uint64_t length = tagByte_ == kBitString ? 1 : 0;
  if (children_.empty()) {
    length += content_.size();
  } else {
    for (const auto& c : children_) {
      c->recalcLengths();
      length += 1 + c->lengthByteCount_ + c->contentLength_;
    }
  }
  contentLength_ = length;
  lengthByteCount_ = static_cast<uint8_t>(Asn1Util::DERLengthSize(length));
}

void Asn1Node::recalcPositions() {
  uint64_t next = offset_ + 1 + lengthByteCount_ + (tagByte_ == kBitString ? 1 : 0);
  for (size_t i = 0; i < children_.size(); ++i) {
    Asn1Node& c = *children_[i];
    c.parent_ = this;
    c.index_ = static_cast<uint32_t>(i);
    c.offset_ = next;
    c.depth_ = depth_ + 1;
    c.recalcPositions();
    next += 1 + c.lengthByteCount_ + c.contentLength_;
  }
}

size_t Asn1Node::actualDepth() const {
  size_t d = 0;
  for (const Asn1Node* p = parent_; p; p = p->parent_) ++d;
  return d;
}

size_t Asn1Node::height() const {
  size_t h = 0;
  for (const auto& c : children_) h = std::max(h, 1 + c->height());
  return h;
}

// ---- views of the data model

const Asn1Node* Asn1Node::GetChildNode(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= children_.size()) return nullptr;
  return children_[static_cast<size_t>(index)].get();
}

Asn1Node* Asn1Node::GetChildNode(int64_t index) {
  return const_cast<Asn1Node*>(static_cast<const Asn1Node*>(this)->GetChildNode(index));
}

std::vector<uint8_t> Asn1Node::Data() const {
  if (children_.empty()) return {content_.begin(), content_.end()};
  std::vector<uint8_t> out;
  for (const auto& c : children_) c->SaveData(out);
  return out;
}

std::string Asn1Node::asString() const {
  std::string text;
  if (children_.empty()) {
    Asn1Util::DecodeUtf8(content_, text);
  } else {
    Asn1Util::DecodeUtf8(Data(), text);
  }
  return text;
}

std::string Asn1Node::pathText() const {
  std::vector<uint32_t> indexes;
  for (const Asn1Node* n = this; n->parent_; n = n->parent_) indexes.push_back(n->index_);
  std::string path;
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    path += '/';
    path += std::to_string(*it);
  }
  return path;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal 32-bit integer with an optional sign and blanks around it.
bool parseIndex(std::string_view part, int64_t& value) {
  part = trimBlanks(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return false;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return false;
  if (v > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
  value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

const Asn1Node* Asn1Node::GetDescendantNodeByPath(std::string_view path) const {
  path = trimBlanks(path);
  if (path.empty()) return this;
  size_t slash = path.find('/');
  const Asn1Node* node = this;
  while (slash != std::string_view::npos && node) {
    path.remove_prefix(slash + 1);
    slash = path.find('/');
    int64_t index = 0;
    if (!parseIndex(path.substr(0, slash), index)) return nullptr;
    node = node->GetChildNode(index);
  }
  return node;
}

Asn1Node* Asn1Node::GetDescendantNodeByPath(std::string_view path) {
  return const_cast<Asn1Node*>(static_cast<const Asn1Node*>(this)->GetDescendantNodeByPath(path));
}

// ---- secrets

// Secret by its own position; what lies below a secret node is secret too.
bool Asn1Node::holdsSecret() const {
  if (!parent_) return false;
  const uint8_t parentTag = parent_->tagByte_;
  const uint8_t choice = tagByte_ & ~kConstructed;
  // BindRequest credentials by their place, whatever their tag: a password
  // sent under another one must not show either. SASL's mechanism name stays.
  if (parentTag == 0x60 && index_ == 2 && tagByte_ != 0xA3) return true;
  if (parentTag == 0xA3 && index_ >= 1 && parent_->parent_ && parent_->parent_->tagByte_ == 0x60) {
    return true;  // BindRequest SASL credentials
  }
  if (parentTag == 0x77 && choice == 0x81) return true;  // ExtendedRequest value (password modify...)
  if (index_ == 1 && (parentTag & kConstructed)) {
    // (type, values) of attribute lists and (type, value) of assertions
    const Asn1Node& type = *parent_->children_[0];
    if ((type.tagByte_ & ~kConstructed) == 0x04) {
      return type.children_.empty() ? Asn1Util::isPasswordAttribute(type.content_)
                                    : Asn1Util::isPasswordAttribute(type.Data());
    }
  }
  return false;
}

bool Asn1Node::isSecret() const {
  for (const Asn1Node* n = this; n; n = n->parent_) {
    if (n->holdsSecret()) return true;
  }
  return false;
}

}  // namespace asx

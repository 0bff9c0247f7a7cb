// Decoding the LDAP messages a gateway reads most: a SearchRequest (with an
// and/or/substring filter and an attribute list) and a SearchResultEntry (8
// attributes, 9 values), both as ldapsearch and slapd sent them. Each
// benchmark decodes the message and reads every field (integers, every string
// without copying it), summing what it read; the setup checks that all
// decoders read the same sum.
//   BM_*_Asn1Parser    Asn1Parser::LoadData (tree and a copy of the bytes), as the gateways do
//   BM_*_Asn1Node      Asn1Node::LoadData alone (the tree)
//   BM_*_LiblberInit   liblber: ber_init (allocates, copies the bytes) + ber_scanf
//   BM_*_LiblberInPlace liblber at its fastest: ber_init2 into a BerElement reused
//                      across messages, over a writable buffer reused too, + ber_scanf.
//                      Its "m" writes a NUL after each value into the bytes it
//                      reads, so each decode starts from a fresh copy (a memcpy).
#include <benchmark/benchmark.h>
#include <lber.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ber/Asn1Node.h"
#include "common/ber/Asn1Parser.h"
#include "common/ber/LdapCaptures.h"

namespace {

using asx::Asn1Node;

// ---- the same reads on the tree

uint64_t intOf(const Asn1Node& n) {
  uint64_t v = 0;
  for (uint8_t b : n.content()) v = (v << 8) | b;
  return v;
}

uint64_t filterSum(const Asn1Node& f) {
  switch (f.tagByte()) {
    case 0xA0:    // and
    case 0xA1: {  // or
      uint64_t sum = 0;
      for (size_t i = 0; i < f.ChildNodeCount(); ++i) sum += filterSum(*f.GetChildNode(int64_t(i)));
      return sum;
    }
    case 0xA2:  // not
      return f.ChildNodeCount() ? filterSum(*f.GetChildNode(0)) : 0;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:  // attribute value assertions
      return f.GetChildNode(0)->content().size() + f.GetChildNode(1)->content().size();
    case 0xA4: {  // substrings
      uint64_t sum = f.GetChildNode(0)->content().size();
      const Asn1Node& parts = *f.GetChildNode(1);
      for (size_t i = 0; i < parts.ChildNodeCount(); ++i) sum += parts.GetChildNode(int64_t(i))->content().size();
      return sum;
    }
    case 0x87:  // present
      return f.content().size();
    default: return 0;
  }
}

uint64_t treeSearchRequest(const Asn1Node& m) {
  const Asn1Node& r = *m.GetChildNode(1);
  uint64_t sum = intOf(*m.GetChildNode(0)) + r.GetChildNode(0)->content().size();
  for (int i = 1; i <= 5; ++i) sum += intOf(*r.GetChildNode(i));
  sum += filterSum(*r.GetChildNode(6));
  const Asn1Node& attrs = *r.GetChildNode(7);
  for (size_t i = 0; i < attrs.ChildNodeCount(); ++i) sum += attrs.GetChildNode(int64_t(i))->content().size();
  return sum;
}

uint64_t treeSearchResultEntry(const Asn1Node& m) {
  const Asn1Node& e = *m.GetChildNode(1);
  uint64_t sum = intOf(*m.GetChildNode(0)) + e.GetChildNode(0)->content().size();
  const Asn1Node& attrs = *e.GetChildNode(1);
  for (size_t i = 0; i < attrs.ChildNodeCount(); ++i) {
    const Asn1Node& a = *attrs.GetChildNode(int64_t(i));
    sum += a.GetChildNode(0)->content().size();
    const Asn1Node& vals = *a.GetChildNode(1);
    for (size_t k = 0; k < vals.ChildNodeCount(); ++k) sum += vals.GetChildNode(int64_t(k))->content().size();
  }
  return sum;
}

// ---- the same reads with liblber ("m": values in place, nothing allocated)

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "liblber: %s\n", what);
  std::abort();
}

uint64_t lberFilter(BerElement* ber) {
  ber_len_t len;
  berval a, v;
  char* last;
  switch (ber_peek_tag(ber, &len)) {
    case 0xA0:
    case 0xA1: {
      uint64_t sum = 0;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last))
        sum += lberFilter(ber);
      return sum;
    }
    case 0xA2:
      if (ber_skip_tag(ber, &len) == LBER_ERROR) fail("not");
      return lberFilter(ber);
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:
      if (ber_scanf(ber, "{mm}", &a, &v) == LBER_ERROR) fail("assertion");
      return a.bv_len + v.bv_len;
    case 0xA4: {
      if (ber_scanf(ber, "{m", &a) == LBER_ERROR) fail("substrings");
      uint64_t sum = a.bv_len;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(ber, &len, last)) {
        if (ber_scanf(ber, "m", &v) == LBER_ERROR) fail("substring");
        sum += v.bv_len;
      }
      ber_scanf(ber, "}");
      return sum;
    }
    case 0x87:
      if (ber_scanf(ber, "m", &v) == LBER_ERROR) fail("present");
      return v.bv_len;
    default:
      if (ber_skip_element(ber, &v) == LBER_ERROR) fail("filter");
      return 0;
  }
}

uint64_t lberSearchRequest(BerElement* ber) {
  ber_int_t id, scope, deref, size, time, typesOnly;
  berval base, attr;
  if (ber_scanf(ber, "{i{meeiib", &id, &base, &scope, &deref, &size, &time, &typesOnly) == LBER_ERROR) fail("request");
  uint64_t sum = uint64_t(id) + base.bv_len + uint64_t(scope) + uint64_t(deref) + uint64_t(size) + uint64_t(time) +
                 uint64_t(typesOnly != 0);
  sum += lberFilter(ber);
  ber_len_t len;
  char* last;
  for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
    if (ber_scanf(ber, "m", &attr) == LBER_ERROR) fail("attribute");
    sum += attr.bv_len;
  }
  return sum;
}

uint64_t lberSearchResultEntry(BerElement* ber) {
  ber_int_t id;
  berval dn, type, value;
  if (ber_scanf(ber, "{i{m", &id, &dn) == LBER_ERROR) fail("entry");
  uint64_t sum = uint64_t(id) + dn.bv_len;
  ber_len_t len, vlen;
  char *last, *vlast;
  for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
    if (ber_scanf(ber, "{m", &type) == LBER_ERROR) fail("attribute");
    sum += type.bv_len;
    for (ber_tag_t v = ber_first_element(ber, &vlen, &vlast); v != LBER_DEFAULT;
         v = ber_next_element(ber, &vlen, vlast)) {
      if (ber_scanf(ber, "m", &value) == LBER_ERROR) fail("value");
      sum += value.bv_len;
    }
    ber_scanf(ber, "}");
  }
  return sum;
}

// ---- the benchmarks

using TreeRead = uint64_t (*)(const Asn1Node&);
using LberRead = uint64_t (*)(BerElement*);

struct Message {
  std::vector<uint8_t> wire;
  TreeRead tree;
  LberRead lber;
};

const Message& searchRequest() {
  static const Message m{asx::ldapcapture::bytes(asx::ldapcapture::kSearchRequest), treeSearchRequest,
                         lberSearchRequest};
  return m;
}

const Message& searchResultEntry() {
  static const Message m{asx::ldapcapture::bytes(asx::ldapcapture::kSearchResultEntry), treeSearchResultEntry,
                         lberSearchResultEntry};
  return m;
}

uint64_t viaParser(const Message& m) {
  asx::Asn1Parser parser;
  parser.LoadData(m.wire);
  return m.tree(parser.RootNode());
}

uint64_t viaNode(const Message& m) {
  Asn1Node root;
  size_t pos = 0;
  if (!root.LoadData(m.wire, pos)) fail("tree");
  return m.tree(root);
}

uint64_t viaLberInit(const Message& m) {
  berval bv{m.wire.size(), reinterpret_cast<char*>(const_cast<uint8_t*>(m.wire.data()))};
  BerElement* ber = ber_init(&bv);
  if (!ber) fail("ber_init");
  const uint64_t sum = m.lber(ber);
  ber_free(ber, 1);
  return sum;
}

uint64_t viaLberInPlace(const Message& m, BerElement* ber, std::vector<uint8_t>& scratch) {
  std::memcpy(scratch.data(), m.wire.data(), m.wire.size());
  berval bv{m.wire.size(), reinterpret_cast<char*>(scratch.data())};
  ber_init2(ber, &bv, LBER_USE_DER);
  return m.lber(ber);
}

// All four read the same.
void checkAgreement(benchmark::State& state, const Message& m) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  std::vector<uint8_t> scratch(m.wire.size());
  const uint64_t want = viaParser(m);
  if (viaNode(m) != want || viaLberInit(m) != want || viaLberInPlace(m, ber, scratch) != want ||
      viaLberInPlace(m, ber, scratch) != want) {
    state.SkipWithError("decoders disagree");
  }
  ber_free(ber, 0);
  state.counters["message_bytes"] = static_cast<double>(m.wire.size());
}

template <const Message& (*M)()>
void BM_Asn1Parser(benchmark::State& state) {
  checkAgreement(state, M());
  for (auto _ : state) benchmark::DoNotOptimize(viaParser(M()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * M().wire.size()));
}

template <const Message& (*M)()>
void BM_Asn1Node(benchmark::State& state) {
  checkAgreement(state, M());
  for (auto _ : state) benchmark::DoNotOptimize(viaNode(M()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * M().wire.size()));
}

template <const Message& (*M)()>
void BM_LiblberInit(benchmark::State& state) {
  checkAgreement(state, M());
  for (auto _ : state) benchmark::DoNotOptimize(viaLberInit(M()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * M().wire.size()));
}

template <const Message& (*M)()>
void BM_LiblberInPlace(benchmark::State& state) {
  checkAgreement(state, M());
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  std::vector<uint8_t> scratch(M().wire.size());
  for (auto _ : state) benchmark::DoNotOptimize(viaLberInPlace(M(), ber, scratch));
  ber_free(ber, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * M().wire.size()));
}

BENCHMARK(BM_Asn1Parser<searchRequest>)->Name("BM_SearchRequest_Asn1Parser");
BENCHMARK(BM_Asn1Node<searchRequest>)->Name("BM_SearchRequest_Asn1Node");
BENCHMARK(BM_LiblberInit<searchRequest>)->Name("BM_SearchRequest_LiblberInit");
BENCHMARK(BM_LiblberInPlace<searchRequest>)->Name("BM_SearchRequest_LiblberInPlace");
BENCHMARK(BM_Asn1Parser<searchResultEntry>)->Name("BM_SearchResultEntry_Asn1Parser");
BENCHMARK(BM_Asn1Node<searchResultEntry>)->Name("BM_SearchResultEntry_Asn1Node");
BENCHMARK(BM_LiblberInit<searchResultEntry>)->Name("BM_SearchResultEntry_LiblberInit");
BENCHMARK(BM_LiblberInPlace<searchResultEntry>)->Name("BM_SearchResultEntry_LiblberInPlace");

}  // namespace

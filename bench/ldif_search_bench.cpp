// Searches of a user over an LDIF directory of N entries: the LDIF reading,
// a SUBTREE search that selects every entry, and one that selects a single
// entry by an equality filter.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDIFReader.h"

namespace {

std::string ldif(int n) {
  std::string text = "version: 1\ndn: ou=people,o=lgw\nou: people\n\n";
  for (int i = 0; i < n; ++i)
    text += fmt::format("dn: uid=user{0},ou=people,o=lgw\nobjectClass: person\ncn: User {0}\nuid: user{0}\n"
                        "mail: user{0}@example.com\n\n",
                        i);
  return text;
}

asx::LDAPTree tree(int n) {
  asx::LDAPTree t({"o=lgw"}, "Pellarin");
  for (auto& r : asx::LDIFReader::parse(ldif(n))) t.addEntry(std::move(r.dn), std::move(r.attributes));
  return t;
}

void BM_ParseLdif(benchmark::State& state) {
  const std::string text = ldif(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(asx::LDIFReader::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void search(benchmark::State& state, const std::string& value) {
  const asx::LDAPTree t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    asx::LDAPSearchRequest r;
    r.baseObject = "o=lgw";
    r.scope = 2;
    if (!value.empty()) r.filter->terms.push_back({"uid", value, {}, r.filter.get()});
    benchmark::DoNotOptimize(asx::LDAPSearchRequest::searchExec(r, &t, false));
  }
}

void BM_SubtreeAll(benchmark::State& state) { search(state, ""); }
void BM_SubtreeOne(benchmark::State& state) { search(state, "user7"); }

}  // namespace

BENCHMARK(BM_ParseLdif)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtreeAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtreeOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

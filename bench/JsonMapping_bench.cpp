// Parsing grows linearly with the number of members of one object (a client
// can send a body of one wide object) and with the length of an array.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json/JsonMapping.h"

namespace {

std::string wideObject(int64_t n) {
  std::string s = "{";
  for (int64_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(asx::json::parse(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_ReadWideDictionary(benchmark::State& state) {
  const std::string text = wideObject(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(asx::json::read<asx::OrderedMap<int32_t>>(text, asx::json::Naming::Http));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadWideDictionary)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

}  // namespace

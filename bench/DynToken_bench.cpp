// Encoding and decoding of a typical request: the outer message token with a
// user token (user, password, workstation, a few sync attributes); reading and
// dumping tokens nested as deep as the codec takes, whose cost must grow with
// their size alone.
#include <benchmark/benchmark.h>

#include "common/token/DynToken.h"
#include "common/token/DynTokenTables.h"
#include "common/log/Log.h"

namespace {

using namespace asx;

DynToken typicalRequest() {
  DynToken user(SyncUserToken::tokenID);
  user.setUInt(SyncUserToken::SyncType, 257);
  user.setString(SyncUserToken::eUser, "alice.example");
  user.setString(SyncUserToken::ePassword, "Correct-Horse-42");
  user.setString(SyncUserToken::eWorkstation, "10.1.2.3");
  user.setStringArray(SyncUserToken::eSyncAttributes,
                      std::vector<std::string>{"mail=alice@example.org", "department=Sales", "OTPCode=123456"});
  DynToken msg(SyncMessageToken::tokenID);
  msg.setString(SyncMessageToken::eBuildDate, "");
  msg.setUInt(SyncMessageToken::eClientType, 2);
  msg.setString(SyncMessageToken::eVersion, "7.0.5.21");
  msg.setUInt(SyncMessageToken::eTTL, 30000);
  msg.setString(SyncMessageToken::eSyncMessageID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  msg.setDynToken(SyncMessageToken::eSyncUserToken, user);
  return msg;
}

void BM_EncodeRequest(benchmark::State& state) {
  const DynToken msg = typicalRequest();
  size_t bytes = 0;
  for (auto _ : state) {
    MemoryByteStream out;
    msg.send(out);
    bytes = out.written().size();
    benchmark::DoNotOptimize(out.written().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["token_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRequest);

// Building the token from values and encoding it, as a client does per request.
void BM_BuildAndEncodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<uint8_t> b = typicalRequest().toBytes();
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_BuildAndEncodeRequest);

// recv and the reads a worker makes of the request.
void BM_DecodeRequest(benchmark::State& state) {
  const std::vector<uint8_t> wire = typicalRequest().toBytes();
  for (auto _ : state) {
    MemoryByteStream in(wire);
    const DynToken msg = DynToken::recv(in);
    const DynToken user = msg.getDynToken(SyncMessageToken::eSyncUserToken);
    benchmark::DoNotOptimize(msg.getUInt(SyncMessageToken::eTTL));
    benchmark::DoNotOptimize(user.getString(SyncUserToken::eUser, true));
    benchmark::DoNotOptimize(user.getStringArray(SyncUserToken::eSyncAttributes, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeRequest);

// Lists and single tokens by turns down to the deepest level accepted, whose
// token holds `payload` bytes; every level also holds a few bytes of its own.
std::vector<uint8_t> nestedAtTheBound(size_t payload) {
  DynToken t(SyncUserToken::tokenID);
  t.setBytes(SyncUserToken::eSignedData, std::vector<uint8_t>(payload, 0x5A));
  for (int level = DynToken::kMaxNestingDepth - 1; level >= 1; --level) {
    DynToken outer(SyncMessageToken::tokenID);
    outer.setString(SyncMessageToken::eVersion, "7.0.5.21");
    if (level % 2) {
      outer.setDynTokenArray(SyncMessageToken::eDomainResponsesToken, std::vector<DynToken>{t});
    } else {
      outer.setDynToken(SyncMessageToken::eSyncUserToken, t);
    }
    t = outer;
  }
  return t.toBytes();
}

struct Level7 : Log {
  Level7() { level = 7; }
  void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    benchmark::DoNotOptimize(m.data());
  }
};

// recv and the level-7 dump a worker makes of every token from a client.
void BM_ReadAndDumpNestedAtTheBound(benchmark::State& state) {
  const std::vector<uint8_t> wire = nestedAtTheBound(static_cast<size_t>(state.range(0)));
  LogDispatcher log;
  log.addTarget(std::make_unique<Level7>());
  for (auto _ : state) {
    MemoryByteStream in(wire);
    DynToken::recv(in).dump(log, "");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetComplexityN(static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ReadAndDumpNestedAtTheBound)->RangeMultiplier(4)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);

}  // namespace

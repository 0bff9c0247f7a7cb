// Cost of one code check: a TOTP check (three HMACs) through the device, an
// HOTP check that runs through its whole look-ahead window, and the reuse
// table under contention of one user.
#include <benchmark/benchmark.h>

#include "proxy/mfa/AccountMgmt.h"
#include "proxy/mfa/otp/TotpRingTable.h"

namespace {

using namespace asx;

AccountManagementAttribute::OTP device(const std::string& type, const std::string& algorithm) {
  AccountManagementAttribute::OTP d;
  d.type = type;
  d.digits = "6";
  d.algorithm = algorithm;
  d.period = "30";
  d.hotpCounter = "0";
  d.secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  return d;
}

void BM_TotpCheck(benchmark::State& state) {
  const char* algorithms[] = {"SHA1", "SHA256", "SHA512"};
  LogDispatcher log;
  auto d = device("totp", algorithms[state.range(0)]);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        AccountMgmt::validateOTP2(log, "", d, "alice", "", "pw000000", 20, nullptr, std::nullopt));
}
BENCHMARK(BM_TotpCheck)->Arg(0)->Arg(1)->Arg(2);

void BM_HotpWrongCodeWholeWindow(benchmark::State& state) {
  LogDispatcher log;
  auto d = device("hotp", "SHA1");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        AccountMgmt::validateOTP2(log, "", d, "alice", "", "pw000000", state.range(0), nullptr, std::nullopt));
}
BENCHMARK(BM_HotpWrongCodeWholeWindow)->Arg(20)->Arg(1000);

void BM_TotpReuseOneUser(benchmark::State& state) {
  static TotpRingTable table;
  const OtpUserKey user("cn=alice,dc=example,dc=org");
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.useCode(user, std::to_string(100000 + n++ % 900000), 30));
}
BENCHMARK(BM_TotpReuseOneUser)->Threads(1)->Threads(8);

}  // namespace

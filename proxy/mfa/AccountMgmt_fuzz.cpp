// A device value from an enrolment is client data: any fields and any password
// end in a result or an asx::Error, never a crash; a rejected code leaves the
// device unchanged and an accepted one returns the code length.
#include <cstdint>
#include <string>
#include <vector>

#include "common/util/Error.h"
#include "proxy/mfa/AccountMgmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by ';': type, digits, algorithm, period, counter, secret, supplement, password, window.
  std::vector<std::string> f(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == ';' && f.size() < 9)
      f.emplace_back();
    else
      f.back() += static_cast<char>(data[i]);
  }
  f.resize(9);
  asx::AccountManagementAttribute::OTP d;
  d.type = f[0];
  d.digits = f[1];
  d.algorithm = f[2];
  d.period = f[3];
  d.hotpCounter = f[4];
  d.secret = f[5];
  d.secretSupplement = f[6];
  const int64_t window = f[8].empty() ? 20 : static_cast<int64_t>(static_cast<uint8_t>(f[8][0])) - 100;
  const auto before = d.hotpCounter + "|" + d.secretSupplement;
  asx::LogDispatcher log;
  try {
    const int n = asx::AccountMgmt::validateOTP2(log, "", d, "", "", f[7], window, nullptr, std::nullopt,
                                                 asx::AccountMgmt::Clock::time_point(std::chrono::seconds(1767225600)));
    if (n != -1 && n != std::stoi(d.digits)) __builtin_trap();
    if (n == -1 && d.hotpCounter + "|" + d.secretSupplement != before) __builtin_trap();
  } catch (const asx::Error&) {
  }
  return 0;
}

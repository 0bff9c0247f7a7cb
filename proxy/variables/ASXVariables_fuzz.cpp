// Template expansion over arbitrary templates and values never crashes, ends,
// and never lets the password value out into a result of a non-password
// destination or into a log line.
//
// Input: lines; the first is the template, each further line "T name=value"
// adds a variable of source type bit T (a digit 0-9 picks 1 << T).
#include <cstdint>
#include <string>
#include <vector>

#include "common/util/Error.h"
#include "proxy/variables/ASXVariables.h"

namespace {

// The '~' is never in an input (those are skipped), so the secret cannot be
// put together from an input's own text around an empty expansion: seen in a
// result or a log line, it came from the password variable.
constexpr const char* kSecret = "Zq9~SECRETx";

struct Sink : asx::Log {
  bool leaked = false;
  Sink() {
    level = 7;
    mask = -1;
  }
  void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    if (m.find(kSecret) != std::string::npos) leaked = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (input.find('~') != std::string::npos) return 0;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  static const std::vector<asx::AGWConfigVariablePoint> points;
  static const std::vector<asx::AGWConfigProfileForwarding> forwarding;
  asx::LogDispatcher log;
  auto sink = std::make_unique<Sink>();
  Sink* s = sink.get();
  log.addTarget(std::move(sink));
  asx::ASXVariableManager m(points, forwarding, log, asx::ASXVariable::SourceType::Proxy);
  m.addVar("__authPassword__", kSecret, asx::ASXVariable::SourceType::Vesprin);
  m.addVar("__password__", kSecret, asx::ASXVariable::SourceType::Proxy);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.size() < 2 || l[0] < '0' || l[0] > '9') continue;
    const size_t eq = l.find('=', 2);
    if (eq == std::string::npos) continue;
    m.addVar(l.substr(2, eq - 2), l.substr(eq + 1), 1 << (l[0] - '0'), asx::ASXVariable::MultivalueAction::AddValue);
  }
  try {
    std::vector<std::string> collected;
    for (const auto& r : m.resolveSourceMultivalue(lines[0], 0, collected, "target", false)) {
      if (r.find(kSecret) != std::string::npos) __builtin_trap();
    }
    m.resolveSourceMultivalue(lines[0], 32, collected, "", false);
    m.resolveSourceMultivalue(lines[0], 0, collected, "__newPassword__", true);
    m.dumpVariables("fuzz");
  } catch (const asx::Error&) {
    // A registry reference: refused on this platform.
  }
  if (s->leaked) __builtin_trap();
  return 0;
}

/*
 * Answers status queries by running a product's version program, then `systemctl status`, and
 * turning the exit code, together with the product's last-error file, into one entry. Failures
 * along the way become log lines or error entries, so a caller still gets an answer. Restarts use
 * the same systemctl program; the console's own restart runs on a delayed thread, because it ends
 * the process that has to answer. The program name and the state of that thread live in one shared
 * object behind one lock.
 */
#include "webconsole/status/QueryServiceStatus.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log/Log.h"
#include "common/util/DateTime.h"
#include "common/util/Error.h"
#include "webconsole/status/ExecConsoleProcess.h"

namespace asx {

using webapi::ServiceStatusEntry;
using Status = ServiceStatusEntry::ServiceStatusEntryStatus;

namespace {

// Upper bound of what is read from a last-error file; a longer file is cut to its first 1 MiB.
constexpr size_t kMaxLastErrorBytes = 1u << 20;

// lock guards the other three fields. It must not be held while waiting for a restart that is
// still running, because that thread takes it too.
struct Shared {
  std::mutex lock;
  std::string systemctl = "systemctl";
  std::thread pendingRestart;
  bool restartRunning = false;  // pendingRestart has not finished yet
};

Shared& shared() {
  // Allocated once and not destroyed: a static std::thread that is still joinable at exit would
  // call std::terminate in its destructor.
  static Shared* s = new Shared();  // used by the restart thread until the process ends
  return *s;
}

std::string joinPath(const std::string& base, const std::string& name) {
  // Without a base the name stays relative to the working directory.
  if (base.empty()) return name;
  return (std::filesystem::path(base) / name).string();
}

ServiceStatusEntry withVersion(int32_t status, const std::string& msg, const std::string& version,
                               const std::string& buildDate) {
  ServiceStatusEntry e(status, msg);
  e.productVersion = version;
  e.productBuildDate = buildDate;
  return e;
}

}  // namespace

std::string QueryServiceStatus::productName(Product p) {
  switch (p) {
    case Product::None: return "None";
    case Product::WebMgmt: return "WebMgmt";
    case Product::APX: return "APX";
    case Product::AGX_ADS: return "AGX_ADS";
    case Product::LDAPGW: return "LDAPGW";
    case Product::RADIUSGW: return "RADIUSGW";
  }
  return std::to_string(static_cast<int32_t>(p));
}

std::string QueryServiceStatus::resolveServiceName(Product p) {
  if (p == Product::WebMgmt) return "talvex";
  if (p == Product::APX) return "quorin";
  throw Error("Unable to resolve the service name for product: " + productName(p));
}

std::string QueryServiceStatus::resolveServiceBinary(Product p, const std::string& productPath) {
  if (p == Product::APX) return joinPath(productPath, "bin/quorin/Quorin");
  // Only this product has a version program; the empty string below makes queryVersion return its
  // "N/A" defaults without starting a child.
  return "";
}

std::string QueryServiceStatus::resolveLastErrorName(Product p) {
  switch (p) {
    case Product::WebMgmt: return "WebMgmtLastError.txt";
    case Product::APX: return "APXLastError.txt";
    case Product::AGX_ADS: return "AGX_ADSLastError.txt";
    case Product::LDAPGW: return "LDAPGWLastError.txt";
    case Product::RADIUSGW: return "RadiusGWLastError.txt";
    default: break;
  }
  throw Error("Unable to resolve the last error name for product: " + productName(p));
}

void QueryServiceStatus::setSystemctl(const std::string& program) {
  std::lock_guard<std::mutex> l(shared().lock);
  shared().systemctl = program;
}

std::string QueryServiceStatus::systemctl() {
  std::lock_guard<std::mutex> l(shared().lock);
  return shared().systemctl;
}

std::string QueryServiceStatus::getLastErrorMsg(Product p, const std::string& productPath) {
  const std::string file = joinPath(productPath, resolveLastErrorName(p));
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t value, not 0, so ec is tested last to treat
  // a file that vanished in between as missing.
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) == 0 || ec) return "";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Reading '" + file + "' failed");
  std::string text(kMaxLastErrorBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit, which is normal here;
  // gcount tells how much of the buffer is real text.
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) throw Error("Reading '" + file + "' failed");
  return text;
}

QueryServiceStatus::Version QueryServiceStatus::queryVersion(const LogDispatcher& log, Product p,
                                                             const std::string& productPath) {
  Version v;
  const std::string binary = resolveServiceBinary(p, productPath);
  if (binary.empty()) return v;
  const std::string name = productName(p);
  // Failures to run or parse the program are logged and swallowed, so a broken version program
  // does not hide the service state that is queried next.
  try {
    std::string out, err;
    const int rc = ExecConsoleProcess::runWait(binary, {"version"}, out, err, &log);
    if (rc != 0 || out.empty()) {
      ASX_LOG(log, 7, fmt::format("Get version for {} failed with rc {} {} {}", name, rc, out, err));
      return v;
    }
    std::istringstream words(out);
    std::string version, seconds;
    words >> version >> seconds;
    if (version.empty()) throw Error("the version output is empty");
    v.version = version;
    if (seconds.empty()) throw Error("the version output has no build time: '" + out + "'");
    size_t used = 0;
    const long long unix = std::stoll(seconds, &used, 10);
    // stoll accepts a numeric prefix: "17x" gives 17 with used = 2, which differs from the size 3
    // and is rejected. Text without leading digits makes stoll itself throw.
    if (used != seconds.size()) throw Error("the build time is no number: '" + seconds + "'");
    v.buildDate = DateTime::fromUnixSeconds(unix).toGeneralString();
    ASX_LOG(log, 7, "Version for " + name + " " + v.version + " " + v.buildDate);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Get version for " + name + " failed");
  }
  return v;
}

ServiceStatusEntry QueryServiceStatus::queryState(const LogDispatcher& log, Product p,
                                                  const std::string& productPath, const Version& v) {
  std::string out, err;
  const int rc = ExecConsoleProcess::runWait(systemctl(), {"status", resolveServiceName(p)}, out, err, &log);
  // systemctl status exits with 0 for an active unit, 3 for one that is not running and 4 for an
  // unknown unit. A stopped unit with a last-error text counts as failed, one without as merely
  // stopped. A leftover text is not looked at while the unit runs.
  switch (rc) {
    case 0: return withVersion(Status::Running, "", v.version, v.buildDate);
    case 3: {
      const std::string lastError = getLastErrorMsg(p, productPath);
      if (!lastError.empty()) return withVersion(Status::Error, lastError, v.version, v.buildDate);
      return withVersion(Status::NotRunning, "", v.version, v.buildDate);
    }
    case 4: return ServiceStatusEntry(Status::NotInstalled);
    default: return ServiceStatusEntry(Status::Error);
  }
}

ServiceStatusEntry QueryServiceStatus::getServiceStatusEntry(const LogDispatcher& log, Product p,
                                                             const std::string& productPath) {
  if (p == Product::AGX_ADS) return ServiceStatusEntry(Status::NotInstalled);
  try {
    // The result is dropped on purpose: the call throws for a product without a unit, such as
    // LDAPGW, before any child is started, and the catch turns that into an error entry.
    resolveServiceName(p);
    const Version v = queryVersion(log, p, productPath);
    return queryState(log, p, productPath, v);
  } catch (const std::exception& e) {
    return ServiceStatusEntry(Status::Error, std::string("Retrieving the service status failed: ") + e.what());
  }
}

ServiceStatusEntry QueryServiceStatus::getServiceStatusEntryAPXSub(const LogDispatcher& log, Product p,
                                                                   const std::string& productPath) {
  // The gateways have no unit of their own, so they can run only while the APX service does. Once
  // it runs, the gateway's last-error file alone decides: any text means that the gateway failed.
  const ServiceStatusEntry apx = getServiceStatusEntry(log, Product::APX, productPath);
  if (apx.status != Status::Running) return ServiceStatusEntry(Status::Error, std::string("Ambrel Proxy is not running"));
  try {
    const std::string lastError = getLastErrorMsg(p, productPath);
    if (lastError.empty()) return ServiceStatusEntry(Status::Running);
    return ServiceStatusEntry(Status::Error, lastError);
  } catch (const std::exception& e) {
    return ServiceStatusEntry(Status::Error, std::string("Retrieving the service status failed: ") + e.what());
  }
}

bool QueryServiceStatus::restartServiceInternal(Product p, const LogDispatcher& log) {
  // Declared outside the try so that the catch can name the unit; it is still empty when
  // resolveServiceName threw, and then the product name is logged.
  std::string unit;
  int rc = 0;
  std::string out, err;
  try {
    unit = resolveServiceName(p);
    rc = ExecConsoleProcess::runWait(systemctl(), {"restart", unit}, out, err, &log);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Restarting the service " + (unit.empty() ? productName(p) : unit) + " failed");
    return false;
  }
  if (rc == 0) return true;
  ASX_LOG(log, 3, fmt::format("An error occurred restaring the service {}: {} {} {}", unit, rc, out, err));
  return false;
}

bool QueryServiceStatus::restartService(Product p, const LogDispatcher& log) {
  if (p != Product::WebMgmt) return restartServiceInternal(p, log);
  Shared& s = shared();
  std::lock_guard<std::mutex> l(s.lock);
  // A second request while one is pending adds nothing: one restart does it.
  if (s.restartRunning) return true;
  // Joining under the lock cannot deadlock: the thread clears restartRunning as its last step
  // under this lock, so once false is seen here it needs the lock no more. Without the join,
  // assigning to a joinable std::thread would terminate the process.
  if (s.pendingRestart.joinable()) s.pendingRestart.join();  // finished: it only needs reaping
  s.restartRunning = true;
  const LogDispatcher* logp = &log;
  s.pendingRestart = std::thread([logp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSelfRestartDelayMs));
    // Runs without the lock held, since it calls systemctl(), which takes the same non-recursive
    // mutex.
    restartServiceInternal(Product::WebMgmt, *logp);
    std::lock_guard<std::mutex> done(shared().lock);
    shared().restartRunning = false;
  });
  return true;
}

void QueryServiceStatus::waitForPendingRestart() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(shared().lock);
    // Moved out under the lock and joined after releasing it: the thread needs the lock to clear
    // restartRunning, so joining inside would deadlock. A second caller finds nothing left to join
    // and returns at once.
    t = std::move(shared().pendingRestart);
  }
  if (t.joinable()) t.join();
}

}  // namespace asx

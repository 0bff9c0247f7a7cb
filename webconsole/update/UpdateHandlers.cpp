/*
 * Answers the update page's two calls, getUpdateInfo and setUpdateInfo, after a session check that
 * comes before anything else. A check reads the automatic setting, asks the server through
 * UpdateN, copies its answer into the response and lets acknowledge compare it with the values
 * kept under kUpdateNode. The secondary configuration is the state both calls share; the handler
 * object holds just its Context. Exceptions end in the methods' own handlers and become ERROR
 * answers, a failed check with the innermost reason that reasonOf can reach.
 */
#include "webconsole/update/UpdateHandlers.h"

#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <vector>

#include "common/config/ConfigHelper.h"
#include "common/config/WebMgmtLogicConfig.h"
#include "common/store/NotificationQueue.h"
#include "webconsole/app/Config.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

using namespace webapi;

namespace {

constexpr const char* kAutomatic = "automaticallyCheckForUpdates";
constexpr const char* kBundleAck = "updateBundleAcknowledge";
constexpr const char* kNewsAck = "newsIdAcknowledge";

uint32_t automaticSetting() {
  // Reading would create the file; a missing one holds the default.
  std::error_code ec;
  // With ec given, exists() reports false instead of throwing on a file system error, so an
  // unreadable path also counts as automatic checks on.
  if (!std::filesystem::exists(WebMgmtLogicConfig::secondaryFilePath(), ec)) return 1;
  auto sec = WebMgmtLogicConfig::getSecondaryConfigDataNode();
  uint32_t value = 1;
  sec->getChild(UpdateHandlers::kUpdateNode).mapData(kAutomatic, value, 1, true);
  return value;
}

// An absent entry reads as "", which differs from any real bundle or news id, so the first one
// offered passes the comparison in acknowledge.
std::string textOf(const DataNode& node, const char* name) {
  std::optional<std::string> v;
  node.mapData(name, v, std::string(), true);
  return v.value_or("");
}

// The message of the failure's inner failure's inner failure, else of its
// inner failure, else of the failure itself.
std::string reasonOf(const std::exception& e) {
  // The texts are copied because what() belongs to its exception. For an HTTP 503 the chain is "An
  // error occurred while sending the request." and then the status message, and the latter is
  // returned.
  std::vector<std::string> chain{e.what()};
  const std::exception* at = &e;
  std::exception_ptr inner;
  while (chain.size() < 3) {
    try {
      std::rethrow_if_nested(*at);
      break;
    } catch (const std::exception& next) {
      chain.push_back(next.what());
      inner = std::current_exception();
      at = &next;  // lives while inner holds it
    } catch (...) {
      // A nested object that is no std::exception has no text, so the last message found stands.
      break;
    }
  }
  return chain.back();
}

// Yields at least one part: "" gives one empty part, and "7.0." ends with an empty one.
// compareVersions compares such empty parts as text.
std::vector<std::string> splitDots(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

bool number(const std::string& s, unsigned long long& out) {
  // Eighteen digits stay below 10^18 and fit 64 bits, so from_chars cannot overflow and its result
  // needs no check.
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

}  // namespace

UpdateHandlers::UpdateHandlers(Context context) : c_(std::move(context)) {}

int UpdateHandlers::compareVersions(const std::string& a, const std::string& b) {
  const auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
    unsigned long long nx = 0, ny = 0;
    if (number(x, nx) && number(y, ny)) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

// The id is stored and compared at later checks, so a change to how it is computed would make
// acknowledged news count as new.
std::string UpdateHandlers::newsId(const std::string& header, const std::string& text) {
  const std::string joined = header + text;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return ConfigHelper::toBase64(std::vector<uint8_t>(digest, digest + SHA_DIGEST_LENGTH));
}

// One cycle of "conf/sec.conf" under its lock, after the server answered:
// each news is told once, and only then acknowledged.
void UpdateHandlers::acknowledge(GetUpdateInfoResponse& a) {
  const std::string available = a.availableBundle.value_or("");
  const std::string header = a.newsHeader.value_or("");
  const std::string id = a.newsId.value_or("");
  WebMgmtLogicConfig::modifySecondaryConfigDataNode([&](DataNode& root) {
    DataNode& node = root.getChild(kUpdateNode);
    if (!available.empty() && compareVersions(available, c_.installedVersion) > 0 &&
        available != textOf(node, kBundleAck)) {
      NotificationQueue::addMessageInfo(*c_.log, "New version available",
                                        "Bundle version " + available + " is ready to install. Click here to download " +
                                            a.downloadURL.value_or(""));
      node.setDataS(kBundleAck, available);
    }
    if (!header.empty() && id != textOf(node, kNewsAck)) {
      NotificationQueue::addMessageInfo(*c_.log, header, a.newsText.value_or(""));
      node.setDataS(kNewsAck, id);
    }
  });
}

UpdateHandlers::Answer UpdateHandlers::getUpdateInfo(const GetUpdateInfoRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    auto a = std::make_unique<GetUpdateInfoResponse>();
    a->automaticallyCheckForUpdates = static_cast<int32_t>(automaticSetting());
    // Without a check the header goes out as "" instead of null; after a check it is whatever the
    // server sent, null included.
    a->newsHeader = std::string();
    // A manualRequest of 1 asks the server even when automatic checks are off.
    if (request.manualRequest != 1 && a->automaticallyCheckForUpdates != 1) return a;
    UpdateN client(*c_.log, c_.server);
    const UpdateInfoResponse r = client.CheckUpdate(c_.installedVersion);
    a->availableBundle = r.availableBundle;
    a->versionHistoryURL = r.versionHistoryURL;
    a->updateAvailable = r.updateAvailable ? 1 : 0;
    a->newsHeader = r.newsHeader;
    a->newsText = r.newsText;
    a->downloadURL = r.downloadURL;
    a->newsId = newsId(r.newsHeader.value_or(""), r.newsText.value_or(""));
    a->installedBundle = c_.installedVersion;
    // Still inside the try: if the notification or the acknowledgement throws, the caller gets the
    // error answer although the server replied.
    acknowledge(*a);
    return a;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*c_.log, e, "getUpdateInfo failed");
    return std::make_unique<GenericResponse>(
        WebHelper::setAndLogError(*c_.log, RESULT::ERROR, "Update check failed: " + reasonOf(e)));
  }
}

UpdateHandlers::Answer UpdateHandlers::setUpdateInfo(const SetUpdateInfoRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    WebMgmtLogicConfig::modifySecondaryConfigDataNode([&](DataNode& root) {
      DataNode& node = root.getChild(kUpdateNode);
      const int32_t wanted = request.automaticallyCheckForUpdates;
      if (DataAttribute* e = node.getEntryByName(kAutomatic)) {
        // An equal value leaves the entry and its state alone. Numbers are stored as they come,
        // and getUpdateInfo counts 1 alone as on.
        if (DataNode::dataValueToUInt(*e) != static_cast<uint32_t>(wanted)) {
          e->value = wanted;
          e->state = DataAttribute::kModified;
        }
      } else {
        node.addEntry(kAutomatic, wanted, DataAttribute::kAdded);
      }
    });
    return std::make_unique<GenericResponse>(GenericResponse::success());
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*c_.log, e, "setUpdateInfo failed");
    // The cause goes to the log, and the caller gets just the general text.
    return std::make_unique<GenericResponse>(WebHelper::setAndLogError(*c_.log, RESULT::ERROR, "Internal error!"));
  }
}

UpdateHandlers& UpdateHandlers::console() {
  requireRunningConsole();  // its settings come from the running console's configuration
  // Built once, on the first call. The settings are copied into the Context then, so a later
  // change in Talvex::config() does not reach this instance; timeout and os-release path keep the
  // defaults of UpdateN::Settings.
  static UpdateHandlers* handlers = [] {
    const Config& cfg = Talvex::config();
    Context c;
    c.log = &Talvex::log();
    c.checkSession = consoleSessionCheck();
    c.installedVersion = cfg.productVersion;
    c.server.address = cfg.webMgmt.updateServerAddress;
    c.server.caFile = cfg.webMgmt.updateServerCAFile;
    return new UpdateHandlers(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *handlers;
}

}  // namespace asx::webconsole

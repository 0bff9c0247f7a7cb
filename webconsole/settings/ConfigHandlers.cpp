/*
 * Serves the console's configuration calls: reading settings with service states, writing or
 * resetting them, wizard marks and templates for new objects. Each operation checks the session
 * first, then works inside a try block that turns exceptions into a general error answer. Applying
 * and resetting share applyLock_, so one file change ends before the next begins; both save the
 * sessions before writing the file and restart the services afterwards. restartSerial_ separately
 * orders the restarts, since those of a reset go on after its answer and after applyLock_ is
 * released. The surroundings come in through Context, which console() fills from the running
 * application.
 */
#include "webconsole/settings/ConfigHandlers.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/config/APXConfigDefaults.h"
#include "common/config/DataHelperLinux.h"
#include "common/cloud/WebService.h"
#include "common/log/Log.h"
#include "common/util/DateTime.h"
#include "common/util/Error.h"
#include "common/util/WorkingFolder.h"
#include "radiusgw/defaults/RadiusGatewayConfig.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/app/Config.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/directory/UM.h"
#include "webconsole/config/HelpTexts.h"
#include "webconsole/config/WebMgmtLogicConfig.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"
#include "webconsole/status/QueryServiceStatus.h"

#ifndef ASX_BUILD_TIME
// Without a value from the build, the shown build date is that of Unix second 0, in 1970.
#define ASX_BUILD_TIME 0
#endif

namespace asx::webconsole {

using namespace webapi;
using Product = QueryServiceStatus::Product;
using Status = ServiceStatusEntry::ServiceStatusEntryStatus;

namespace {

constexpr const char* kWizardNode = "Ambrel Solutions 7.0\\Wizard";
// 16 MiB, that is 16,777,216 bytes.
constexpr size_t kMaxTemplateBytes = 16u << 20;

// The second-factor bits of enableMFA by name, for display only.
std::string mfaMaskText(uint32_t mask) {
  // 0x5 gives "TOTP, QOTP"; 0, or a mask with only bits not listed here, gives "None".
  static const std::pair<uint32_t, const char*> names[] = {
      {0x1, "TOTP"},  {0x2, "HOTP"},   {0x4, "QOTP"},  {0x8, "QKEY"},
      {0x10, "MORKEY"}, {0x20, "FIDO2"}, {0x40000000, "OTP_NOTIFICATION"}, {0x80000000, "TRUSTED_SESSION_TOKEN"}};
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((mask & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "None" : text;
}

// Wizard names become entry names of "conf/sec.conf": plain words only, so
// that no request can add lines or sections to the file.
bool validWizardName(const std::string& name) {
  if (name.empty() || name.size() > ConfigHandlers::kMaxWizardName) return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative char values,
  // which bytes above 127 can be.
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '.') return false;
  return true;
}

// The unsigned number of a wizard entry; a text is a broken file.
uint32_t wizardValue(const DataAttribute& e) {
  // Throwing keeps a damaged entry from passing as "not done"; for the caller of getConfig2 the
  // whole call then fails.
  if (!e.isInt()) throw FormatError("wizard entry '" + e.name + "' holds no number");
  return DataNode::dataValueToUInt(e);
}

// The paths are converted in the tree itself, so callers get defaults whose paths fit this
// platform.
std::shared_ptr<DataNode> proxyDefaults() {
  auto tree = APXConfigDefaults::getDefaultValues();
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *tree);
  return tree;
}

// The template node at path below "ASXProfile *" of a default tree.
DataNode& templateAt(DataNode& defaults, const std::string& path) {
  // The result points into the default tree, so the caller has to hold that tree for as long as it
  // uses the node.
  DataNode* n = defaults.findPath("ASXProfile *\\" + path);
  if (!n) throw Error("template node 'ASXProfile *\\" + path + "' missing in the default tree");
  return *n;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot open '" + path + "'");
  std::string text;
  char buf[65536];
  // The last read usually comes up short and fails, yet has delivered bytes; gcount keeps them. A
  // file of 70,000 bytes takes two rounds, 65,536 and 4,464, and the third read, with no bytes,
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxTemplateBytes) throw Error("'" + path + "' is too large");
  }
  if (in.bad()) throw Error("Reading '" + path + "' failed");
  return text;
}

}  // namespace

ConfigHandlers::ConfigHandlers(Context context) : c_(std::move(context)) {}

// The restart thread uses this object, and destroying a std::thread that is still joinable would
// end the process, so destruction waits.
ConfigHandlers::~ConfigHandlers() { waitForRestarts(); }

void ConfigHandlers::waitForRestarts() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(restartLock_);
    // The thread is moved out under the lock but joined outside it, so a long restart does not
    // hold restartLock_. A second call finds an empty thread and returns at once.
    t = std::move(resetRestart_);
  }
  if (t.joinable()) t.join();
}

// The exception's details go to the log only; the caller sees a fixed text, which keeps paths and
// file contents out of the answer.
ConfigHandlers::Answer ConfigHandlers::internalError(const std::exception& e, const char* operation) const {
  ASX_LOG_EXC(*c_.log, e, std::string(operation) + " failed");
  return std::make_unique<GenericResponse>(WebHelper::setAndLogError(*c_.log, RESULT::ERROR, "Internal error!"));
}

WizardStatus ConfigHandlers::wizardStatus() {
  auto sec = WebMgmtLogicConfig::getSecondaryConfigDataNode();
  const DataNode& node = sec->getChild(kWizardNode);
  // Only a stored 1 counts as done: a missing entry gives 0, and so does a 2. An entry that is no
  // number throws.
  auto one = [&](const char* name) {
    const DataAttribute* e = node.getEntryByName(name);
    return e && wizardValue(*e) == 1 ? 1 : 0;
  };
  WizardStatus w;
  w.authWizard = one("authWizard");
  w.authTest = one("authTest");
  w.mfaWizard = one("mfaWizard");
  w.mfaAssignment = one("mfaAssignment");
  w.mfaEnrollment = one("mfaEnrollment");
  return w;
}

// Changes the entry only when the outcome is clear. It may try to reconnect, so it can take longer
// than a plain status query.
void ConfigHandlers::checkCloudService(ServiceStatusEntry& entry) const {
  const auto ws = c_.webService ? c_.webService() : nullptr;
  if (!ws) return;  // no client (QOTP was off at start): the entry stays Refreshing
  if (ws->connected()) {
    ASX_LOG(*c_.log, 7, "Already connected to web service.");
    entry = ServiceStatusEntry(Status::Running);
    return;
  }
  ASX_LOG(*c_.log, 7, "Trying to reconnect to the web service...");
  ws->connectCheck();
  if (ws->connected()) {
    ASX_LOG(*c_.log, 7, "Web service communication success.");
    entry = ServiceStatusEntry(Status::Running);
    entry.qotpStatus = QOTPStatus::Success;
    return;
  }
  const std::string error = ws->lastError();
  ASX_LOG(*c_.log, 1, "Web service communication failed: " + error);
  // The two messages are recognized by their wording, so these texts must stay in step with what
  // lastError returns. Any other failure is logged and leaves the entry as Refreshing.
  if (error.find("No domain entry exists!") != std::string::npos ||
      error.find("Signature validation failed!") != std::string::npos) {
    ASX_LOG(*c_.log, 7, "Register web service needed");
    entry = ServiceStatusEntry(Status::Error);
    // The configured key decides between a first registration and one where a key already exists.
    entry.qotpStatus =
        c_.config().MFAWebServiceKey.empty() ? QOTPStatus::RegisterNeeded : QOTPStatus::RegisterNeededExistingKey;
  }
}

// Collects one entry per service. The two flags tell whether the gateway listeners are switched on
// in the configuration, which the service query alone does not take into account.
ServiceStatus ConfigHandlers::serviceStatus(const GetConfigRequest& request, bool ldapOn, bool radiusOn) const {
  const LogDispatcher& log = *c_.log;
  const std::string& path = c_.config().path;
  ServiceStatus s;
  s.webmgmt = QueryServiceStatus::getServiceStatusEntry(log, Product::WebMgmt, path);
  // Version and build date come from this running program, not from the query.
  s.webmgmt->productVersion = Config::kProductVersion;
  s.webmgmt->productBuildDate = DateTime::fromUnixSeconds(c_.buildTime).toGeneralString();

  ServiceStatusEntry client(Status::Running);
  client.productVersion = std::to_string(request.clientBuildNumber);
  client.productBuildDate = request.clientBuildDate;
  s.webmgmtClient = client;

  const auto um = c_.directory ? c_.directory() : nullptr;
  // With no directory object the entry is an Error with an empty text; otherwise the directory's
  // last error goes along.
  ServiceStatusEntry ldap(um && um->connected() ? Status::Running : Status::Error, um ? um->lastError() : "");
  s.webmgmtLDAP = ldap;

  s.apxnc = QueryServiceStatus::getServiceStatusEntry(log, Product::APX, path);
  s.ldapgw = QueryServiceStatus::getServiceStatusEntryAPXSub(log, Product::LDAPGW, path);
  // Only Running is turned into NotEnabled; a gateway that is stopped or missing keeps the state
  // that was found.
  if (s.ldapgw->status == Status::Running && !ldapOn) s.ldapgw->status = Status::NotEnabled;
  s.radiusgw = QueryServiceStatus::getServiceStatusEntryAPXSub(log, Product::RADIUSGW, path);
  if (s.radiusgw->status == Status::Running && !radiusOn) s.radiusgw->status = Status::NotEnabled;
  s.agxads = QueryServiceStatus::getServiceStatusEntry(log, Product::AGX_ADS, path);

  const uint32_t mfa = c_.config().enableMFA;
  ServiceStatusEntry qotp((mfa & Config::kQOTP) ? Status::Refreshing : Status::NotEnabled, mfaMaskText(mfa));
  // The cloud service is contacted only if the request asks for it and the entry is still
  // Refreshing, so ordinary calls do not wait for it.
  if (request.includeQOTPWebServiceStatus && qotp.status == Status::Refreshing) checkCloudService(qotp);
  s.qotpWebService = qotp;
  return s;
}

ConfigHandlers::Answer ConfigHandlers::getConfig2(const GetConfigRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    ASX_LOG(*c_.log, 7, "CurrentDirectory: " + std::filesystem::current_path().string());
    // The defaults are handed to both listener queries below, for settings the file does not
    // contain.
    const auto defaults = proxyDefaults();
    auto tree = WebMgmtLogicConfig::getConfigDataNode();
    const DataNode& proxy = tree->getChild("ASXProfile 501\\AmbrelProxy");
    const bool ldapOn = proxy.mapDataUI("enableLDAPGatewayListener", defaults.get()) != 0;
    const bool radiusOn = proxy.mapDataUI("enableRADIUSGatewayListener", defaults.get()) != 0;
    // The gateways' profiles are always offered, also when the file has none yet.
    tree->getChild("ASXProfile 121");
    tree->getChild("ASXProfile 141");
    auto answer = std::make_unique<GetConfigResponse>();
    answer->errorMessage = "";
    // The conversion has to follow the two getChild calls above, or a newly added profile would be
    // missing from the answer. The tree is changed in memory only; this operation does not write
    // it back.
    answer->co = WebMgmtLogicConfig::DataNodeToConfigObject(*tree, nullptr, 0);
    answer->helpTexts.emplace();
    for (const auto& [key, text] : HelpTexts::texts()) answer->helpTexts->insert_or_assign(key, text);
    answer->wizardStatus = wizardStatus();
    answer->domainInfo = std::nullopt;  // domain facts are read on Windows only
    answer->serviceStatus = serviceStatus(request, ldapOn, radiusOn);
    return answer;
  } catch (const std::exception& e) {
    return internalError(e, "getConfig2");
  }
}

ConfigHandlers::Answer ConfigHandlers::setWizardStatus(const SetWizardStatusRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  const std::string name = request.wizardName.value_or("");
  ASX_LOG(*c_.log, 4, "setWizardStatus called: " + name + " = " + std::to_string(request.status));
  // The name is checked before the file is opened. A request without a name counts as an empty one
  // and is refused here.
  if (!validWizardName(name))
    return std::make_unique<GenericResponse>(
        WebHelper::setAndLogError(*c_.log, RESULT::ERROR, "Invalid wizard name!"));
  try {
    WebMgmtLogicConfig::modifySecondaryConfigDataNode([&](DataNode& root) {
      DataNode& node = root.getChild(kWizardNode);
      if (DataAttribute* e = node.getEntryByName(name)) {
        // An equal value leaves the entry and its state untouched; a different one is marked
        // modified, and a new entry is marked added.
        if (wizardValue(*e) != static_cast<uint32_t>(request.status)) {
          e->value = static_cast<int32_t>(request.status);
          e->state = DataAttribute::kModified;
        }
      } else {
        node.addEntry(name, static_cast<int32_t>(request.status), DataAttribute::kAdded);
      }
    });
    return std::make_unique<GenericResponse>(GenericResponse::success());
  } catch (const std::exception& e) {
    return internalError(e, "setWizardStatus");
  }
}

// Returns the text of the first failure, or none. The lock is needed because an applyConfig can
// arrive while the thread of an earlier resetConfig is still restarting services.
std::optional<std::string> ConfigHandlers::restartBoth() {
  std::lock_guard<std::mutex> serial(restartSerial_);
  const LogDispatcher& log = *c_.log;
  const auto apx = QueryServiceStatus::getServiceStatusEntry(log, Product::APX, c_.config().path);
  // A proxy that is not installed is no failure and is skipped. If its restart fails, the
  // console's own service is left alone, so the error can still be answered.
  if (apx.status != Status::NotInstalled && !QueryServiceStatus::restartService(Product::APX, log))
    return "Restarting the Ambrel Proxy service failed!";
  // This is the service the code itself runs in, so it comes last: work placed after it might not
  // be carried out.
  if (!QueryServiceStatus::restartService(Product::WebMgmt, log))
    return "Restarting the Web management service failed!";
  return std::nullopt;
}

ConfigHandlers::Answer ConfigHandlers::applyConfig(const ApplyConfigRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  std::lock_guard<std::mutex> serial(applyLock_);
  try {
    ASX_LOG(*c_.log, 7, "WriteType: " + std::to_string(request.writeType));
    // Thrown before the file is read or written, so an empty request changes nothing.
    if (!request.co) throw FormatError("the request holds no configuration");
    // The file's own tree is written over: what no template describes
    // ("Ambrel Solutions 7.0" among it) stays as the file has it.
    auto file = WebMgmtLogicConfig::getConfigDataNode();
    auto written = WebMgmtLogicConfig::configObjectToDataNode(*request.co, request.writeType, nullptr, file.get());
    ASX_LOG(*c_.log, 7, "conv ok");
    // Sessions are saved once the conversion has succeeded and before the restart, which would
    // otherwise lose those held in memory.
    if (c_.writeSessions) c_.writeSessions();
    WebMgmtLogicConfig::writeConfigDataNode(*written);
    ASX_LOG(*c_.log, 7, "write ok");
    // By now the new configuration is on disk; an error here means that a restart failed, not that
    // the change was undone.
    if (auto failed = restartBoth()) return std::make_unique<GenericResponse>(GenericResponse::error(*failed));
    auto answer = std::make_unique<ApplyConfigResponse>();
    answer->errorMessage = "";
    answer->configChanges = "";
    return answer;
  } catch (const std::exception& e) {
    return internalError(e, "applyConfig");
  }
}

// Returns a template, taken from the default trees and given a starting name; nothing is stored.
// Each type number selects a node and a name, and type 5 uses the RADIUS gateway's defaults in
// place of the proxy's. An unknown number, such as 9, gets an error answer without loading any
// defaults.
ConfigHandlers::Answer ConfigHandlers::getConfigNewObject(const ConfigNewObjectRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    // Declared outside the switch because templateAt returns a reference into this tree.
    std::shared_ptr<DataNode> defaults;
    ConfigObject o;
    switch (request.newObjectType) {
      case 1:
        defaults = proxyDefaults();
        o = WebMgmtLogicConfig::templateObject(templateAt(*defaults, "LDAP\\Servers\\*"), "999_New LDAP server", false);
        break;
      case 2:
        // A variable is refused unless the request names something in newObjectData; the text
        // itself is only tested for being empty.
        if (request.newObjectData.value_or("").empty())
          return std::make_unique<GenericResponse>(GenericResponse::error("Unknown newObjectType!"));
        defaults = proxyDefaults();
        o = WebMgmtLogicConfig::templateObject(templateAt(*defaults, "Variables\\*\\*"), "999_New variable", false);
        break;
      case 3:
        defaults = proxyDefaults();
        o = WebMgmtLogicConfig::templateObject(templateAt(*defaults, "AmbrelProxy\\DomainSync\\*"), "New Sync Domain",
                                               true);
        break;
      case 4:
        defaults = proxyDefaults();
        o = WebMgmtLogicConfig::templateObject(templateAt(*defaults, "AmbrelProxy\\DomainSync\\*\\*"), "New Agent",
                                               false);
        break;
      case 5:
        defaults = RadiusGatewayConfig::getDefaultValues();
        DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *defaults);
        o = WebMgmtLogicConfig::templateObject(templateAt(*defaults, "RADIUSGateway\\VSA\\*"), "New Var", false);
        break;
      default:
        return std::make_unique<GenericResponse>(GenericResponse::error("Unknown newObjectType!"));
    }
    auto answer = std::make_unique<ConfigNewObjectResponse>();
    // The object travels as JSON text inside a string member and with its declared names, unlike
    // the answer around it, which the frame writes with HTTP naming.
    answer->newObject = TalvexJsonSerializerContext::write(o, json::Naming::Declared);
    return answer;
  } catch (const std::exception& e) {
    return internalError(e, "getConfigNewObject");
  }
}

// Replaces the whole file with the template's text, where applyConfig writes over the existing
// tree and keeps what no template describes.
ConfigHandlers::Answer ConfigHandlers::resetConfig(const ResetConfigRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  std::lock_guard<std::mutex> serial(applyLock_);
  try {
    // Read first, so that a missing or oversized template ends the call with the current
    // configuration intact.
    const std::string text = readWhole(WorkingFolder::path(kEmptyTemplate));
    if (c_.writeSessions) c_.writeSessions();
    WebMgmtLogicConfig::replaceConfigFile(text);
    ASX_LOG(*c_.log, 7, "bf restart");
    // The answer does not wait for the gateway service; the restarts run on
    // a thread of their own, each child with its deadline.
    std::lock_guard<std::mutex> l(restartLock_);
    // Assigning to a joinable std::thread would end the process, so an earlier restart is waited
    // for. That thread takes neither applyLock_ nor restartLock_, so waiting while holding both
    // cannot deadlock.
    if (resetRestart_.joinable()) resetRestart_.join();
    resetRestart_ = std::thread([this] {
      // The reset has its answer without waiting for this result, so a failed restart is reported
      // in the log alone.
      if (auto failed = restartBoth()) ASX_LOG(*c_.log, 1, *failed);
    });
    ASX_LOG(*c_.log, 7, "af restart");
    return std::make_unique<GenericResponse>(GenericResponse::success());
  } catch (const std::exception& e) {
    return internalError(e, "resetConfig");
  }
}

ConfigHandlers& ConfigHandlers::console() {
  // Built once, on first use; the language makes concurrent first calls wait for the same object.
  static ConfigHandlers* handlers = [] {
    Context c;
    c.log = &Talvex::log();
    // The callbacks ask Talvex at each call and do not keep what they got, so objects that are
    // created or replaced later are picked up.
    c.config = [] { return std::cref(Talvex::config()); };
    c.checkSession = [](const NullableText& id) -> std::optional<GenericResponse> {
      auto* logic = Talvex::mgmtLogic();
      if (!logic) return WebHelper::setAndLogError(Talvex::log(), RESULT::SESSIONID, "Invalid sessionID!");
      GenericResponse refused;
      if (logic->getMgmtSession(id, refused)) return std::nullopt;
      return refused;
    };
    c.writeSessions = [] {
      if (auto* logic = Talvex::mgmtLogic()) logic->writeSessions();
    };
    c.directory = [] { return Talvex::umldap(); };
    c.webService = [] { return Talvex::webService(); };
    c.buildTime = static_cast<int64_t>(ASX_BUILD_TIME);
    return new ConfigHandlers(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *handlers;
}

}  // namespace asx::webconsole

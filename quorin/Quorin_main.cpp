// Entry of the gateway service.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/util/WorkingFolder.h"
#include "ldapgw/LDAPGateway.h"
#include "proxy/service/APX.h"
#include "proxy/verify/APXLDAPVerify.h"
#include "radiusgw/RadiusGateway.h"

#ifndef ASX_BUILD_TIME
#define ASX_BUILD_TIME 0
#endif

namespace {

const char* const kUsage =
    "Usage: Quorin [version | --help]\n"
    "  (no argument)  runs the gateway service (token-protocol listener, LDAP and RADIUS gateways)\n"
    "                 until SIGTERM, SIGINT or SIGQUIT; systemd starts it as the unit quorin\n"
    "  version        prints the version and the build time (Unix seconds)\n"
    "  --help, -h     prints this text\n"
    "The installation folder is /usr/local/asx70, or the one named by ASX70_ROOT; the\n"
    "configuration is conf/asxprofiles.conf in it, the logs are in log/.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace asx;
  struct stat st {};
  if (::stat(WorkingFolder::path("debug").c_str(), &st) == 0) {
    std::cout << "Waiting for debugger..." << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::cout << APXConfig::kVersion << " " << static_cast<long long>(ASX_BUILD_TIME) << std::endl;
    return 0;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  // Before any thread exists, so that only the service's signal thread takes them.
  APX::blockStopSignals();
  // The gateways are hosted here and reached by the service through their module interface.
  static LDAPGateway ldapGateway;
  static RadiusGateway radiusGateway;
  APX::Options options;
  options.ldapGateway = &ldapGateway;
  options.radiusGateway = &radiusGateway;
  options.buildTime = static_cast<int64_t>(ASX_BUILD_TIME);
  options.ldapVerifier = std::make_shared<APXLDAPVerifier>();
  static APX service(options);
  if (!service.startup()) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

#include "ldapgw/ServerLDIF.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/ber/BERDecoder.h"
#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "common/util/WorkingFolder.h"
#include "common/util/ZeroedBlock.h"
#include "common/util/SecretCompare.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/ServerStandalone.h"

namespace asx {

namespace {

std::mutex directoryLock;
std::shared_ptr<const ServerLDIF::Directory> processDirectory;

constexpr std::string_view kSsha = "{SSHA}";
constexpr size_t kSha1Size = 20;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LDAPUtil::toLower(std::string(s.substr(0, prefix.size()))) ==
                                          LDAPUtil::toLower(std::string(prefix));
}


// "{SSHA}" + Base64 of SHA-1(password, salt) followed by the salt, whatever
// its length (slappasswd writes 4 bytes, others 8 or more).
bool verifySsha(std::string_view encoded, std::string_view password) {
  const auto bytes = Base64::decode(encoded);
  if (!bytes || bytes->size() < kSha1Size) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) &&
                  EVP_DigestUpdate(ctx, bytes->data() + kSha1Size, bytes->size() - kSha1Size) &&
                  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return ok && length == kSha1Size && CRYPTO_memcmp(digest, bytes->data(), kSha1Size) == 0;
}

// Hashed values of other schemes: binds do not verify them, and their text
// must not work as a plain password.
bool isOtherScheme(std::string_view value) {
  static constexpr std::string_view schemes[] = {
      "{SHA}",    "{SMD5}",     "{MD5}",      "{CRYPT}",   "{SHA256}", "{SSHA256}", "{SHA384}",
      "{SSHA384}", "{SHA512}",  "{SSHA512}",  "{PBKDF2",   "{ARGON2}", "{BSDMD5}",  "{NS-MTA-MD5}",
      "{SASL}",   "{K5KEY}",    "{KERBEROS}", "{LANMAN}",  "{UNIX}",   "{NTHASH}",  "{BCRYPT}"};
  return std::any_of(std::begin(schemes), std::end(schemes),
                     [&](std::string_view s) { return startsWithNoCase(value, s); });
}

std::vector<std::string> ldifFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(fmt::format("Cannot read the folder {}: {}", folder, ec.message()));
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name.size() > 5 && name.ends_with(".ldif") && it->is_regular_file(typeError)) files.push_back(it->path().string());
  }
  if (ec) throw Error(fmt::format("Cannot read the folder {}: {}", folder, ec.message()));
  // Listing order is the file system's; sorted, every start reads alike.
  std::sort(files.begin(), files.end());
  return files;
}

LDAPTree::Entry withoutPasswords(const LDAPTree::Entry& entry) {
  LDAPTree::Entry out;
  for (const auto& attribute : entry)
    if (!ServerLDIF::isPasswordAttribute(attribute.first)) out.push_back(attribute);
  return out;
}

}  // namespace

bool ServerLDIF::isPasswordAttribute(const std::string& name) {
  const std::string n = LDAPUtil::toLower(name);
  for (std::string_view p : {std::string_view("userpassword"), std::string_view("authpassword")})
    if (n == p || (n.size() > p.size() && n.starts_with(p) && n[p.size()] == ';')) return true;
  return false;
}

std::shared_ptr<const ServerLDIF::Directory> ServerLDIF::load(const NaxLGW::Config& config, const LogDispatcher& log,
                                                              const std::string& folder) {
  auto d = std::make_shared<Directory>(
      Directory{LDAPTree({config.baseDN}, config.vendorName), LDAPTree({config.baseDN}, config.vendorName), {}});
  for (const std::string& file : ldifFiles(folder)) d->full.importLDIF(file, log);
  const auto& entries = d->full.entries();
  for (size_t i = 1; i < entries.size(); ++i) d->visible.addEntry(entries[i].first, withoutPasswords(entries[i].second));
  for (const auto& [dn, entry] : entries) d->byDN.try_emplace(LDAPUtil::foldDN(dn), &entry);
  return d;
}

void ServerLDIF::init(const NaxLGW::Config& config, const LogDispatcher& log) {
  std::lock_guard<std::mutex> l(directoryLock);
  if (processDirectory) return;
  processDirectory = load(config, log, WorkingFolder::path("db"));
}

std::shared_ptr<const ServerLDIF::Directory> ServerLDIF::directory() {
  std::lock_guard<std::mutex> l(directoryLock);
  return processDirectory;
}

ServerLDIF::ServerLDIF(std::shared_ptr<const NaxLGW::Config> config, std::shared_ptr<const LogDispatcher> log,
                       std::shared_ptr<const Directory> directory)
    : config_(std::move(config)), log_(std::move(log)), directory_(std::move(directory)) {
  if (!directory_)
    directory_ = std::make_shared<const Directory>(Directory{LDAPTree({config_->baseDN}, config_->vendorName),
                                                             LDAPTree({config_->baseDN}, config_->vendorName), {}});
}

std::vector<std::unique_ptr<Asn1Node>> ServerLDIF::handleOp(const Asn1Node& message, bool tlsInEffect,
                                                            bool& startTls) {
  // The directory is read-only: changes are refused.
  return ServerStandalone::dispatchOp(
      *config_, *log_, message, tlsInEffect, startTls,
      {[this](const Asn1Node& m, int32_t id) { return handleBind(m, id); },
       [this](LDAPSearchRequest& r, int32_t id) { return handleSearch(r, id); },
       [this](const std::string& dn, const std::string& attribute, const std::string& value) {
         const bool system = bound_ == Bound::systemUser;
         return LDAPSearchRequest::compareExec(dn, attribute, value,
                                               system ? &directory_->full : &directory_->visible,
                                               bound_ == Bound::anonymous);
       }});
}

std::unique_ptr<Asn1Node> ServerLDIF::handleBind(const Asn1Node& message, int32_t messageId) {
  ASX_LOG(*log_, 7, LDAPUtil::bindReqToString(message));
  const BERDecoder d(message);
  const std::string dn = d.getString("/1/1");
  const std::string password = d.getString("/1/2");
  // Every bind attempt starts from an anonymous connection.
  bound_ = Bound::anonymous;
  LDAPResult r;
  if (dn.empty() && password.empty()) {
    // anonymous
  } else if (password.empty()) {
    // A name without a password is an unauthenticated bind: no logon.
    r = {LDAPResult::unwillingToPerform, "", "Unauthenticated bind (name without password) refused"};
  } else if (dn == config_->systemUserDN && sameSecret(password, config_->systemUserPassword)) {
    bound_ = Bound::systemUser;
    ASX_LOG(*log_, 7, "SystemUser bind success");
  } else {
    r = verify(dn, password);
    if (r.resultCode == LDAPResult::success) bound_ = Bound::user;
  }
  auto answer = LDAPResult::toAsn1Node(r, messageId);
  ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(*answer));
  return answer;
}

LDAPResult ServerLDIF::verify(const std::string& dn, const std::string& password) const {
  // One answer for every failure: which DNs exist, or have a password, is not told (RFC 4513 6.3.1).
  const LDAPResult invalid{LDAPResult::invalidCredentials, "", ""};
  const auto found = directory_->byDN.find(LDAPUtil::foldDN(dn));
  if (found == directory_->byDN.end()) return invalid;
  const LDAPTree::Entry* entry = found->second;
  const LDAPTree::Values* values = nullptr;
  for (const auto& [name, v] : *entry)
    if (name == "userPassword") values = &v;
  if (!values || values->size() != 1) return invalid;
  std::string stored = values->front();
  static const std::string marker = kBinaryValueMarker;
  if (stored.starts_with(marker)) {
    // Written in Base64, as directory exports write userPassword.
    const auto bytes = Base64::decode(std::string_view(stored).substr(marker.size()));
    if (!bytes) return invalid;
    stored.assign(bytes->begin(), bytes->end());
  }
  if (startsWithNoCase(stored, kSsha))
    return verifySsha(std::string_view(stored).substr(kSsha.size()), password) ? LDAPResult{} : invalid;
  if (isOtherScheme(stored)) {
    ASX_LOG(*log_, 3, "The userPassword of '" + dn + "' is hashed with a scheme that binds do not verify.");
    return invalid;
  }
  return sameSecret(stored, password) ? LDAPResult{} : invalid;
}

std::vector<std::unique_ptr<Asn1Node>> ServerLDIF::streamSearch(LDAPSearchRequest& request, int32_t messageId,
                                                                 size_t& selected) {
  constexpr int32_t kSizeLimitExceeded = 4;
  const bool system = bound_ == Bound::systemUser;
  // The request's own limit, within the server's.
  uint64_t limit = config_->ldifSearchSizeLimit;
  if (request.sizeLimit > 0 && (limit == 0 || static_cast<uint64_t>(request.sizeLimit) < limit))
    limit = static_cast<uint64_t>(request.sizeLimit);
  // Each entry is found, made, logged and handed to the connection in turn:
  // neither the answer nor the list of what matched is ever held, and a
  // client that does not read stops its own search in the connection's write.
  std::vector<std::unique_ptr<Asn1Node>> out;
  bool cut = false;
  LDAPResult done = LDAPSearchRequest::searchEach(
      request, system ? &directory_->full : &directory_->visible, bound_ == Bound::anonymous,
      [&](const std::string& dn, const LDAPTree::Entry& found) {
        if (limit > 0 && selected >= limit) {
          cut = true;
          return false;
        }
        LDAPSearchEntry entry = LDAPSearchRequest::entryOf(request, dn, found);
        if (system && log_->admits(7)) {
          LDAPSearchEntry shown = entry;
          for (auto& a : shown.attributes)
            if (isPasswordAttribute(a.type)) std::fill(a.values.begin(), a.values.end(), "********");
          LDAPSearchResult::dumpEntry(*log_, selected, shown);
        } else {
          LDAPSearchResult::dumpEntry(*log_, selected, entry);
        }
        ++selected;
        std::unique_ptr<Asn1Node> message = LDAPSearchResult::entryToAsn1Node(entry, messageId);
        if (answerSink) answerSink(*message);
        else out.push_back(std::move(message));
        return true;
      },
      // Loading refuses two entries of one DN.
      true);
  if (cut) done = LDAPResult{kSizeLimitExceeded, "", "Size limit exceeded"};
  if (log_->admits(7))
    ASX_LOG(*log_, 7,
            fmt::format("LDAPSearchResult  code: {}, msg: {}, mdn: , entries: {}", done.resultCode,
                        done.diagnosticMessage, selected));
  out.push_back(LDAPResult::toResponse(done, messageId, LDAPUtil::SEARCH_DONE_RESP));
  return out;
}

std::vector<std::unique_ptr<Asn1Node>> ServerLDIF::handleSearch(LDAPSearchRequest& request, int32_t messageId) {
  // What a large search took (the entries made on the way) is given back to
  // the system, not kept by the allocator's arenas after the search; also
  // when the client went away in the middle of it.
  struct Trim {
    size_t found = 0;
    ~Trim() {
      // Under a sanitizer glibc's heap holds none of the entries, and its
      // first use from two threads at once (two searches ending together)
      // crashed in glibc's set-up.
#ifndef ASX_SANITIZER_ALLOCATOR
      if (found >= kTrimAfterEntries) ::malloc_trim(0);
#endif
    }
  } trim;
  return streamSearch(request, messageId, trim.found);
}

}  // namespace asx

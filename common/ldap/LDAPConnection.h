#pragma once
// One LDAP version 3 client connection over libldap, plain ("ldap://") or
// LDAPS ("ldaps://"), used by one thread at a time: by one request, or kept
// between requests (see reuse and LDAPConnectionPool). Every step is bounded:
// name resolution, TCP connect and TLS handshake together by the network
// time-out, each bind, search and modify by the operation time-out or the
// caller's time limit, and all of them by the request's deadline. A server
// that does not answer costs at most those and never holds the thread.
//
// The connection is made here, not by libldap, whose GnuTLS handshake does
// not heed LDAP_OPT_NETWORK_TIMEOUT: the socket is connected by the deadline,
// handed to libldap (ldap_init_fd) under a socket layer that ends every wait
// at the current step's deadline, and TLS is then started on it.
//
//   LDAPConnection c("127.0.0.1", 389, false, {.networkTimeoutMs = 3000});
//   c.bind("uid=alice,ou=people,dc=example,dc=com", password);
//   auto entries = c.search(base, LDAPConnection::kSubtree, filter, {"cn"}, 5000);
//
// Referrals (with followReferrals) are followed here, not by libldap, on
// connections of this class, so that they get the same bounded name
// resolution, connect and socket layer: only for searches, anonymously (as
// libldap does without a rebind procedure), at most kReferralHops down a
// chain and kReferralConnections in all, within the search's deadline.
//
// TLS trust comes from the system's LDAP client configuration
// (/etc/ldap/ldap.conf, LDAPTLS_CACERT ...); the certificate and host name
// are checked unless that configuration says otherwise.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/util/Error.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct sockbuf Sockbuf;

namespace asx {

// A failed directory call. number is the server's result code, or 81 to 97
// for the client library's own errors -1 to -17 (81: server down, 85:
// time-out, 91: connect error).
class LDAPError : public Error {
 public:
  LDAPError(int32_t number, const std::string& text, std::string diagnostic = {})
      : Error(text), number_(number), diagnostic_(std::move(diagnostic)) {}
  int32_t number() const { return number_; }
  // The server's diagnostic message, possibly empty.
  const std::string& diagnostic() const { return diagnostic_; }
  // Server result codes that describe a failed operation rather than a
  // failed connection or credentials.
  bool isOperationFailure() const { return isOperationFailure(number_); }
  static bool isOperationFailure(int32_t number);
  // The server cannot be reached or did not answer in time.
  bool isUnreachable() const { return number_ == 81 || number_ == 85 || number_ == 91; }
  // libldap's negative codes -1..-17 -> 81..97; others unchanged.
  static int32_t fromLibrary(int rc);

 private:
  int32_t number_;
  std::string diagnostic_;
};

struct LDAPEntry {
  std::string dn;
  // Attributes in the server's order; values as texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class LDAPConnection {
 public:
  static constexpr int kBase = 0, kOneLevel = 1, kSubtree = 2;

  using Clock = std::chrono::steady_clock;

  struct Options {
    bool followReferrals = false;
    int networkTimeoutMs = 10000;    // name resolution, TCP connect and TLS handshake together
    int operationTimeoutMs = 10000;  // each bind, search and modify at most
    Clock::time_point deadline = Clock::time_point::max();  // the request's end: nothing runs past it
    // The server certificate of LDAPS, for this connection alone: as the
    // system's LDAP client configuration says, always checked, or accepted
    // unchecked. tlsCaFile (when set) replaces the trusted authorities.
    enum class TlsCheck { System, Always, Never };
    TlsCheck tlsCheck = TlsCheck::System;
    std::string tlsCaFile;
  };

  // Nothing goes on the wire before the first operation, which connects.
  // A failed connection (unknown name, no answer in time, refused, TLS
  // failure) is an LDAPError 81 (server down).
  LDAPConnection(const std::string& host, uint32_t port, bool ldaps, const Options& options);
  ~LDAPConnection();
  LDAPConnection(const LDAPConnection&) = delete;
  LDAPConnection& operator=(const LDAPConnection&) = delete;

  // Simple bind; throws LDAPError (49 for rejected credentials).
  void bind(const std::string& dn, const std::string& password);

  // A control the server sent with its answer: its type and its value.
  struct ResponseControl {
    std::string type;
    std::vector<uint8_t> value;
  };
  struct BindResponse {
    int32_t resultCode = 0;
    std::string errorText;   // the client library's text of resultCode
    std::string diagnostic;  // the server's message, possibly empty
    std::vector<ResponseControl> controls;
  };
  // Simple bind carrying request controls (types only: no value, not
  // critical). The server's answer comes back whatever its result code
  // (bound() tells success); throws LDAPError only when no answer came
  // (server down, time-out).
  BindResponse bindWithControls(const std::string& dn, const std::string& password,
                                const std::vector<std::string>& controlTypes);
  bool bound() const { return bound_; }
  // The DN of the last successful bind; empty before one.
  const std::string& boundDN() const { return boundDN_; }

  // timeLimitMs bounds the server's work and the wait for the answer
  // (also by the operation time-out); 0 or less fails at once with 85.
  // Throws LDAPError for a result other than success. With followReferrals
  // the entries of the servers that referrals and continuation references
  // name are included (references that cannot be followed are left out,
  // as libldap does); a referral result that cannot be followed throws
  // the error of its last URL, and one past the hop limit throws 97.
  std::vector<LDAPEntry> search(const std::string& base, int scope, const std::string& filter,
                                const std::vector<std::string>& attributes, int timeLimitMs);

  // A search whose entries are handed to onEntry one at a time, each as it
  // arrives and before the next is read, so that the caller's work on one
  // entry overlaps the server's sending of the next. The entry passed is
  // valid only during the call: its storage is reused for the next one.
  // Bounded as search() is (timeLimitMs, the operation time-out and the
  // deadline, which the caller's work counts against too) and by sizeLimit
  // (at least 1): the server is asked for at most that many entries, and
  // one that sends more fails the search with 4 (size limit exceeded).
  // Fails as search() fails; with followReferrals, referrals and
  // continuation references are followed as search() follows them, their
  // entries handed on after the server's own. An exception of onEntry
  // abandons the search and comes out as it was thrown. Returns the number
  // of entries handed on.
  size_t searchEach(const std::string& base, int scope, const std::string& filter,
                    const std::vector<std::string>& attributes, int timeLimitMs, int sizeLimit,
                    const std::function<void(const LDAPEntry&)>& onEntry);

  // Several searches sent together, before the first answer is read: one
  // round trip for all. Every answer is collected first, then each is used
  // in order: before(i) runs before search i's answer is used (before(0)
  // before anything is sent), after(i, entries) once it succeeded. Each wait
  // is bounded as search() bounds one, by timeLimitMs() read at its start.
  // With followReferrals, search i's referrals are followed as search()
  // follows them, after before(i), within a deadline taken as search() takes
  // one. The first failure in that order is thrown as search() throws it;
  // the searches not yet answered are abandoned and the connection is not
  // kept.
  struct SearchRequest {
    std::string base;
    int scope = kSubtree;
    std::string filter;
    std::vector<std::string> attributes;
  };
  void searchMany(const std::vector<SearchRequest>& requests, const std::function<int()>& timeLimitMs,
                  const std::function<void(size_t)>& before,
                  const std::function<void(size_t, std::vector<LDAPEntry>)>& after);

  // The first page of a search under the simple paged results control
  // (RFC 2696, critical) of pageSize entries; the rest is not asked for.
  // Bounded and failing as search() is; referrals are not followed.
  std::vector<LDAPEntry> searchFirstPage(const std::string& base, int scope, const std::string& filter,
                                         const std::vector<std::string>& attributes, int pageSize,
                                         int timeLimitMs);

  enum class ModOp { Add, Delete, Replace };
  struct Modification {
    ModOp op;
    std::string attribute;
    std::vector<std::string> values;
  };
  void modify(const std::string& dn, const std::vector<Modification>& mods, int timeLimitMs);

  // Unbinds and closes; later operations fail with 81.
  void close();

  // Keeping a connection open between requests (LDAPConnectionPool).
  //
  // Hands an open connection to a new request: its time-outs and deadline
  // replace the old ones. The request must bind first: a search or modify
  // before a successful bind fails (Error), so that nothing is read or
  // written with an identity another request bound (carryOn aside). When
  // that first bind finds the connection closed by the server (81 before
  // any answer), the bind runs once more on a new connection.
  void reuse(const Options& options);
  // Lets this connection go on as dn from one request to the next (see
  // carryOn); for a service's own account only, never a user's. An empty
  // dn allows nothing.
  void carryIdentity(const std::string& dn, Clock::duration maxAge);
  // For a request given this connection by reuse: true when the connection
  // is bound as the DN allowed by carryIdentity, dn is that DN, its last
  // successful bind used password and ended less than maxAge ago. The
  // request then reads with that identity without a bind of its own; false
  // otherwise, and the request must bind as usual.
  bool carryOn(const std::string& dn, const std::string& password);
  // Open, and the last operation got the server's answer: the state of the
  // connection is known.
  bool reusable() const;
  // Reusable, and the socket shows no end, error or unasked-for data (the
  // server's notice of disconnection); looks without waiting.
  bool idleAndOpen() const;
  static constexpr int kReferralHops = 5;
  static constexpr int kReferralConnections = 10;
  // The largest message taken from a server (an entry, a result); one that
  // declares more fails the operation with 81 (server down) and closes the
  // connection before anything of that size is allocated.
  static constexpr size_t kMaxMessageBytes = size_t{16} << 20;

  // RFC 4515: a value placed in a search filter.
  static std::string escapeFilterValue(const std::string& value);
  // RFC 4514: a value placed in a DN attribute value.
  static std::string escapeDNValue(const std::string& value);

 private:
  // A search as the private steps take it: the caller's strings, not copies.
  struct SearchView {
    const std::string& base;
    int scope;
    const std::string& filter;
    const std::vector<std::string>& attributes;
  };
  // Throws the error of rc; a lost connection is closed first, so that
  // libldap cannot open a new one on its own.
  [[noreturn]] void fail(int rc, const std::string& diagnostic = {});
  // Connects on first use; throws LDAPError 81 when that fails.
  void ensureOpen();
  void open(Clock::time_point deadline);
  // One bind on the open connection (see bindWithControls).
  BindResponse bindOnce(const std::string& dn, const std::string& password,
                        const std::vector<std::string>& controlTypes);
  // Sends the simple bind (see bindWithControls); its message id.
  int sendBind(const std::string& dn, const std::string& password, const std::vector<std::string>& controlTypes);
  // The answer to bind msgid by deadline, for the caller to free; abandons
  // the bind and fails with 85 when none came in time, fails with the
  // handle's code when the connection broke.
  LDAPMessage* awaitBindAnswer(int msgid, Clock::time_point deadline);
  // The result, diagnostic and controls of a bind's answer; fails when it
  // cannot be parsed (the connection's state is then unknown).
  BindResponse readBindAnswer(LDAPMessage* res);
  // A search or modify may run: fails on a kept connection not yet bound again.
  void requireOwnBind() const;
  // The deadline layer and the options of a new handle.
  void configure();
  // options_'s operation time-out as the handle's own (for libldap's waits without one).
  void applyOperationTimeout();
  void startTls();
  // The certificate check and trusted authorities of options_ on this handle.
  void applyTlsCheck();
  // The deadline of an operation limited to limitMs (and by the request's
  // deadline); fails with 85 when no time is left.
  Clock::time_point operationDeadline(int limitMs);
  std::string diagnosticMessage() const;
  // The code the handle holds after ldap_result failed; 81 when it holds
  // none, so that a lost answer never reads as a success.
  int failedResultCode() const;
  // The entries of a search's answer chain.
  std::vector<LDAPEntry> entriesOf(LDAPMessage* chain) const;
  // One entry message decoded into entry, whose storage is reused; false
  // when the message cannot be decoded.
  bool decodeEntry(LDAPMessage* message, LDAPEntry& entry) const;
  // The rest of searchEach once the request is sent as message id: the
  // answer read entry by entry by deadline.
  size_t readEach(int id, const SearchView& request, Clock::time_point deadline, int sizeLimit,
                  const std::function<void(const LDAPEntry&)>& onEntry);
  // One searchEach answer as readEach reads it: the caller's limit and
  // callback, what was handed on.
  struct EachState;
  // Abandons the search of each unless its result came.
  void abandonEach(const EachState& each);
  [[noreturn]] void abandonAndFail(const EachState& each, int rc, const std::string& diagnostic);
  // Hands entry to the caller, within the size limit; an exception of the
  // caller abandons the search and comes out as it was thrown.
  void handOn(EachState& each, const LDAPEntry& entry);
  // The end of a searchEach answer at its result res: the referral or the
  // kept references followed and their entries handed on, or the result's
  // failure thrown; returns the number of entries handed on in all.
  size_t finishEach(EachState& each, LDAPMessage* res, const std::vector<std::vector<std::string>>& references,
                    const SearchView& request, Clock::time_point deadline);
  // A keyed digest of a password: what carryOn compares, never the password itself.
  static std::string passwordDigest(const std::string& password);

  // What is left to spend on referrals in one search.
  struct ReferralBudget {
    int connections = kReferralConnections;
  };
  // One search on this connection (open) by deadline; referrals followed
  // with hops more links allowed.
  std::vector<LDAPEntry> searchUntil(const SearchView& request, Clock::time_point deadline, int hops,
                                     ReferralBudget& budget);
  // The entries of request's answer res whose result code is rc (and
  // diagnostic the server's message), its referrals and continuation
  // references followed by deadline (with followReferrals); throws the
  // error of a failed one.
  std::vector<LDAPEntry> answerOf(LDAPMessage* res, int rc, const std::string& diagnostic,
                                  const SearchView& request, Clock::time_point deadline, int hops,
                                  ReferralBudget& budget);
  // The entries of continuation references (the URLs of each), followed
  // with hops more links allowed; a part that cannot be reached is left
  // out, one that does not answer in time fails.
  std::vector<LDAPEntry> followReferences(const std::vector<std::vector<std::string>>& references,
                                          const SearchView& request, Clock::time_point deadline, int hops,
                                          ReferralBudget& budget);
  // The URLs of a continuation reference message; of a referral result's
  // list (taken over and freed).
  std::vector<std::string> referenceUrls(LDAPMessage* reference) const;
  static std::vector<std::string> takeReferralUrls(char** urls);
  // Continuation references kept by searchEach until its result: more
  // could not be followed anyway (kReferralConnections), the rest are left out.
  static constexpr size_t kKeptReferences = 64;
  // An answer of searchMany as it came: the message chain, or the failure.
  struct Collected;
  // Waits for the answer of message id by deadline; fills got.
  void collectAnswer(int id, Clock::time_point deadline, Collected& got);
  // The answers of searchMany's searches ids in order, the first by
  // firstDeadline, each other by timeLimitMs() read at its start, up to the
  // first that failed (the rest are abandoned); returns its index, or
  // ids.size() when none failed.
  size_t collectAll(const std::vector<int>& ids, Clock::time_point firstDeadline,
                    const std::function<int()>& timeLimitMs, std::vector<Collected>& got);
  // Sends searchMany's searches by the current step's deadline; their
  // message ids. One that cannot be sent abandons those sent before it and
  // fails.
  std::vector<int> sendSearches(const std::vector<SearchRequest>& requests);
  // The entries of search r's answer c (see answerOf), its referrals
  // followed within a deadline taken as search() takes one.
  std::vector<LDAPEntry> entriesOfCollected(const SearchRequest& r, Collected& c,
                                            const std::function<int()>& timeLimitMs);
  // The first of urls (equivalent servers) that answers the request.
  std::vector<LDAPEntry> followReferral(const std::vector<std::string>& urls, const SearchView& request,
                                        Clock::time_point deadline, int hops, ReferralBudget& budget);

  std::string host_;
  uint32_t port_;
  bool ldaps_;
  std::string url_;
  Options options_;
  LDAP* ld_ = nullptr;
  Sockbuf* sb_ = nullptr;         // ld_'s socket buffer, under the deadline layer
  int appliedTimeoutMs_ = 0;      // the handle's LDAP_OPT_TIMEOUT; 0: none set
  bool closed_ = false;
  bool bound_ = false;
  std::string boundDN_;
  bool answered_ = true;     // the last operation ended with the server's answer
  bool kept_ = false;        // reused and not yet bound again: the first bind may reconnect once
  bool mustBind_ = false;    // reused: nothing but a bind until one succeeds (or carryOn)
  std::string carryDN_;      // the identity that may go on across requests
  Clock::duration carryAge_{};
  std::string carryDigest_;  // passwordDigest of the last successful bind as carryDN_; empty: none
  Clock::time_point carryBoundAt_{};
  // Read by the socket layer under libldap: the end of the current step.
  Clock::time_point ioDeadline_ = Clock::time_point::min();
};

}  // namespace asx

#include "proxy/APXListener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "common/util/Error.h"
#include "common/util/FileStamp.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/util/StringHelper.h"
#include "common/tls/TcpSocket.h"

namespace asx {

std::atomic<int32_t> APXListener::connectionCounter_{0};

APXListener::APXListener(const LogDispatcher& log, APXListenerSettings settings, WorkerFactory factory)
    : log_(log), settings_(std::move(settings)), factory_(std::move(factory)) {}

APXListener::~APXListener() {
  stop_ = true;
  join();
  // Workers use the log and settings that their creator owns: let running
  // requests end (bounded) before those go away.
  for (int i = 0; i < 10000; ++i) {
    workers_.remove_if([](const std::shared_ptr<ListenerWorker>& w) { return !w->running; });
    if (workers_.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

void APXListener::start() {
  thread_ = std::thread([this] { run(); });
}

void APXListener::join() {
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr APXListener::startError() const { return failed_ ? startError_ : nullptr; }

size_t APXListener::activeWorkers() const { return workers_.size(); }

void APXListener::run() {
  try {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw Error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (settings_.listenerPort < 0 || settings_.listenerPort > 65535)
      throw Error(fmt::format("Invalid listener port {}", settings_.listenerPort));
    a.sin_port = htons(static_cast<uint16_t>(settings_.listenerPort));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw Error(fmt::format("Cannot bind port {}: {}", settings_.listenerPort, std::strerror(errno)));
    if (::listen(listenFd_, 10) != 0) throw Error(std::string("listen: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Listener Start");
    startError_ = std::current_exception();
    failed_ = true;
    return;
  }
  started_ = true;
  ASX_LOG(log_, 7, fmt::format("TCP Listener started on port {}.", settings_.listenerPort));

  while (!stop_) {
    try {
      pollfd p{listenFd_, POLLIN, 0};
      // A short wait instead of a busy test: a stop request is seen within milliseconds.
      if (::poll(&p, 1, 2) > 0 && (p.revents & POLLIN)) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw Error(std::string("accept: ") + std::strerror(errno));
        const int timeoutMs = static_cast<int>(settings_.rcvTimeout * 1000);
        TcpSocket::setTimeouts(fd, timeoutMs, timeoutMs);
        const std::string peer = TcpSocket::peerEndpoint(fd);
        ASX_LOG(log_, 7, fmt::format("Accepted client: {}, (Connection Nr: {})", peer, connectionCounter_.load()));
        connectionCounter_++;
        std::shared_ptr<ListenerWorker> worker;
        try {
          worker = factory_(fd, peer);
        } catch (...) {
          ::close(fd);
          throw;
        }
        workers_.push_back(worker);
        std::thread([worker] {
          worker->run();
          worker->running = false;
        }).detach();
      }
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log_, e, "Listener Accept");
    }
    workers_.remove_if([](const std::shared_ptr<ListenerWorker>& w) { return !w->running; });
  }
  ASX_LOG(log_, 7, "Thread Listener terminated on request.");
}

std::optional<std::string> APXListener::GetCommonName(const std::string& subject) {
  size_t pos = 0;
  while (pos <= subject.size()) {
    size_t comma = subject.find(',', pos);
    if (comma == std::string::npos) comma = subject.size();
    const std::string part = StringHelper::trim(subject.substr(pos, comma - pos));
    if (part.size() >= 3 && (part[0] == 'C' || part[0] == 'c') && (part[1] == 'N' || part[1] == 'n') && part[2] == '=')
      return StringHelper::trim(part.substr(3));
    pos = comma + 1;
  }
  return std::nullopt;
}

namespace {
// The subject as "CN=x, O=y" (RFC 2253 order reversed, as certificate viewers show it).
std::string subjectForCommonName(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace

bool APXListener::ValidateCertificateSubjectAgainstFQDN(int fd, X509* cert) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    throw Error("Reverse lookup of the client address failed");
  const auto cn = GetCommonName(subjectForCommonName(cert));
  return cn && StringHelper::equalsIgnoreCase(*cn, host);
}

namespace {

// The log of the handshake running on this thread, for the trust check's
// refusal line (the context is shared by handshakes of several listeners).
thread_local const LogDispatcher* handshakeLog = nullptr;


// The server context built from the certificate files. Reading and
// deciphering the PKCS#12 file costs more than the handshake itself, so the
// context is kept while the files and settings stay the same.
struct ServerContext {
  std::string key;
  Pkcs12Bundle bundle;  // owns what the context's settings point at
  std::shared_ptr<TlsContext> ctx;
  std::vector<std::string> p12CaSubjects;
  size_t totalCas = 0;
};
std::mutex contextMutex;
std::shared_ptr<const ServerContext> cachedContext;

}  // namespace

std::unique_ptr<TlsStream> APXListener::performHandshake(const APXListenerSettings& settings,
                                                         const LogDispatcher& log, int rawFd) {
  UniqueFd fd(rawFd);
  try {
    const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", settings.tlsPkcs12Name, fileStamp(settings.tlsPkcs12Name),
                                        settings.tlsCAFile, fileStamp(settings.tlsCAFile), settings.tlsProtocols,
                                        settings.trustOptionsClient, settings.tlsPkcs12Password);
    std::shared_ptr<const ServerContext> sc;
    {
      std::lock_guard<std::mutex> g(contextMutex);
      if (cachedContext && cachedContext->key == key) sc = cachedContext;
    }
    if (!sc) {
      auto built = std::make_shared<ServerContext>();
      built->key = key;
      built->bundle = Pkcs12Bundle::load(settings.tlsPkcs12Name, settings.tlsPkcs12Password);
      const Pkcs12Bundle& bundle = built->bundle;
      std::vector<X509Ptr> caList;
      for (const auto& ca : bundle.caCertificates()) {
        built->p12CaSubjects.push_back(subjectText(ca.get()));
        caList.push_back(upRef(ca.get()));
      }
      if (!bundle.certificate() || !bundle.privateKey())
        throw Error("Server certificate not found in the PKCS12 file.");
      for (auto& c : CertificateTrust::caList(Pkcs12Bundle(), settings.tlsCAFile)) caList.push_back(std::move(c));
      built->totalCas = caList.size();
      const bool checkFqdn = (settings.trustOptionsClient & CERT_FQDN) != 0;

      TlsSettings ts;
      ts.certificate = bundle.certificate();
      ts.privateKey = bundle.privateKey();
      ts.caList = std::move(caList);
      ts.versions = settings.tlsProtocols;
      ts.requirePeerCertificate = true;
      ts.peerUsage = CertificateTrust::Usage::TlsClient;
      ts.onRefused = [](const std::string& why) {
        if (handshakeLog)
          ASX_LOG(*handshakeLog, 7,
                  why == "No CA certificates available" ? why : std::string("Certificate chain is not valid"));
      };
      if (checkFqdn) {
        ts.afterChainCheck = [](SSL* ssl, X509* peer) {
          try {
            return ValidateCertificateSubjectAgainstFQDN(SSL_get_fd(ssl), peer);
          } catch (const std::exception&) {
            return false;  // a failed reverse lookup refuses the client
          }
        };
      }
      built->ctx = TlsContext::server(std::move(ts));
      std::lock_guard<std::mutex> g(contextMutex);
      cachedContext = built;
      sc = built;
    }
    for (const auto& subject : sc->p12CaSubjects) ASX_LOG(log, 7, "Found CA cert in p12: " + subject);
    ASX_LOG(log, 7, fmt::format("Total CA certs: {}", sc->totalCas));
    auto ctx = sc->ctx;
    handshakeLog = &log;
    struct Reset {
      ~Reset() { handshakeLog = nullptr; }
    } reset;
    ASX_LOG(log, 7, "Performing TLS handshake...");
    auto stream = TlsStream::accept(fd.release(), ctx);
    ASX_LOG(log, 7, "TLS handshake done.");
    return stream;
  } catch (const std::exception& e) {
    std::string inner;
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& i) {
      inner = i.what();
    } catch (...) {
    }
    ASX_LOG(log, 3, fmt::format("TLS handshake failed: {} ({})", e.what(), inner));
    return nullptr;
  }
}

}  // namespace asx

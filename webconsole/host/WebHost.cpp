/*
 * Opens the HTTP and HTTPS listeners and answers their requests. The gate owns waiting connections
 * and hands one to a pool thread, where serve() checks the head, lets Engine parse the request
 * from a HostStream and, once the answer is flushed, gives the connection back or drops it. Engine
 * calls handle(), which picks an endpoint, a static file or 404. run() creates the pool, blocks in
 * the gate and cleans up on its own thread; stop() comes from another thread, and waitStopped()
 * learns of the end through flags under stateLock_.
 */
#include "webconsole/host/WebHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/tls/Pkcs12Bundle.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/WorkingFolder.h"
#include "webconsole/host/ConnectionGate.h"
#include "webconsole/host/CorsPolicy.h"
#include "webconsole/host/HostLog.h"
#include "webconsole/host/HostStream.h"
#include "webconsole/host/HostThreads.h"
#include "webconsole/host/RequestHead.h"
#include "webconsole/host/StaticFiles.h"
#include "webconsole/host/UrlRewrites.h"

namespace asx {

namespace {

constexpr int kBacklog = 1024;
// Request threads left without work end after this: made again when clients come.
constexpr auto kIdleThreadTime = std::chrono::seconds(30);
// Any valid descriptor number: the library takes the server for running
// while its listening socket is set, and chunked answers (event streams)
// stop when it is cleared. Our own gate listens; the library never does.
constexpr socket_t kRunningMark = 0x3FFFFFFF;

}  // namespace

void WebHost::replaceHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

namespace {

void setNoCache(httplib::Response& res) {
  WebHost::replaceHeader(res, "Cache-Control", "no-cache, no-store");
  WebHost::replaceHeader(res, "Pragma", "no-cache");
  WebHost::replaceHeader(res, "Expires", "-1");
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file counts as read, with empty text: inserting nothing sets the fail bit of s, not
  // of in, which the result looks at.
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

// A status without a case gets the text of 415, so a new refusal status needs its own case here.
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Unsupported Media Type";
  }
}

}  // namespace

// The library's request parser and answer writer, fed by our own streams.
class WebHost::Engine : public httplib::Server {
 public:
  Engine() { svr_sock_ = kRunningMark; }
  ~Engine() override { svr_sock_ = INVALID_SOCKET; }
  // Takes one request from the stream and writes its answer, without the library's own keep-alive
  // loop: repeating is left to serve(). closed comes back true when the request itself asks for
  // the connection to end.
  bool serveOne(httplib::Stream& s, bool closeAfter, bool& closed) {
    return process_request(s, closeAfter, closed, [](httplib::Request& req) {
      // No range answers: a client could make one small file into many parts.
      req.ranges.clear();
    });
  }
  // Called by stop() and again at the end of run(); clearing the mark twice does no harm.
  void halt() { svr_sock_ = INVALID_SOCKET; }
  // The library tells clients the two keep-alive values in its Keep-Alive header. Since its loop
  // is not used, the host keeps to them itself: the count in serve(), the time in the gate.
  void limits(const ConfigWebHostLimits& l) {
    payload_max_length_ = l.maxRequestBodySize;
    keep_alive_max_count_ = l.keepAliveMaxCount;
    keep_alive_timeout_sec_ = l.keepAliveTimeout;
    read_timeout_sec_ = l.requestTimeout;
    write_timeout_sec_ = l.writeTimeout;
  }
};

WebHost::Settings WebHost::settingsFrom(const Config& config) {
  Settings s;
  const ConfigWebMgmt& w = config.webMgmt;
  s.portHTTP = w.listenerPortHTTP;
  s.portHTTPS = w.listenerPortHTTPS;
  s.pkcs12File = w.listenerPkcs12Name;
  s.pkcs12Password = w.listenerPkcs12Password;
  s.interfaceHTTP = w.listenerInterfaceHTTP;
  s.interfaceHTTPS = w.listenerInterfaceHTTPS;
  s.webRoot = WorkingFolder::path("wwwroot");
  // Bit 0 of the mask turns the host log on: 5 (binary 101) does, 4 (binary 100) does not.
  // Otherwise the folder stays empty, which the constructor takes as no log.
  if (w.log.logMask & 1) s.hostLogFolder = WorkingFolder::path("log");
  s.limits = w.host;
  return s;
}

// Builds every part except the pool, which run() makes. The gate's callback uses pool_, so no
// connection may be handed over before run(). The body must read settings_, as the parameter has
// been moved from.
WebHost::WebHost(const LogDispatcher& log, Settings settings, Endpoints endpoints)
    : log_(log), settings_(std::move(settings)), endpoints_(std::move(endpoints)) {
  if (!settings_.hostLogFolder.empty()) hostLog_ = std::make_unique<HostLog>(settings_.hostLogFolder);
  cors_ = std::make_unique<CorsPolicy>(settings_.limits.corsOrigin);
  // An origin that the policy refuses is logged, and the host starts all the same.
  if (!cors_->refusal().empty()) ASX_LOG(log_, 1, cors_->refusal());
  files_ = std::make_unique<StaticFiles>(settings_.webRoot);
  sse_ = std::make_unique<SseHub>(settings_.limits.maxEventStreams, settings_.limits.maxEventStreamsPerSession);
  engine_ = std::make_unique<Engine>();
  engine_->limits(settings_.limits);
  engine_->set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  const std::string all = "/.*";
  // One handler takes the paths of six methods. The library sends HEAD requests to the GET
  // handlers, so they arrive in handle() too.
  engine_->Get(all, h).Post(all, h).Options(all, h).Put(all, h).Patch(all, h).Delete(all, h);
  engine_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    // The failure's text stays in the log; the client learns only the status.
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log_, e, "Request for '" + req.path + "' failed");
    } catch (...) {
      ASX_LOG(log_, 1, "Request for '" + req.path + "' failed");
    }
    // A fresh response drops whatever headers and body the handler had set before it threw, so no
    // half-made answer goes out. The no-cache headers go with them and must be set again.
    res = httplib::Response();
    res.status = 500;
    setNoCache(res);
  });
  // logRequest() uses hostLog_ without a check, so it is installed only when there is a log.
  if (hostLog_) {
    engine_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { logRequest(req, res); });
  }
  ConnectionGate::Limits gl;
  gl.maxConnections = static_cast<int>(settings_.limits.maxConnections);
  gl.headTimeout = std::chrono::seconds(settings_.limits.requestHeaderTimeout);
  gl.keepAliveTimeout = std::chrono::seconds(settings_.limits.keepAliveTimeout);
  gl.requestTimeout = std::chrono::seconds(settings_.limits.requestTimeout);
  gl.maxBody = settings_.limits.maxRequestBodySize;
  gate_ = std::make_unique<ConnectionGate>(gl, [this](std::unique_ptr<HostConnection> c) {
    // A job dropped unrun (the host stopping) still closes its connection.
    auto held = std::make_shared<std::unique_ptr<HostConnection>>(std::move(c));
    // Moving out of held makes serve() the owner, so the connection ends with serve() unless it is
    // given back to the gate. The shared pointer makes the lambda copyable, which a captured
    // unique_ptr would not.
    pool_->enqueue([this, held] { serve(std::move(*held)); });
  });
}

// The wait gives a run() on another thread time to leave, and returns at once if run() was not
// called. The gate goes before the TLS context, which its HTTPS listener was given.
WebHost::~WebHost() {
  stop();
  waitStopped(std::chrono::seconds(5));
  gate_.reset();
  if (tls_) SSL_CTX_free(tls_);
}

std::string WebHost::urlsLine() const {
  auto url = [](const char* scheme, const std::string& iface, uint32_t port) {
    // A listener that is off leaves an empty text, but the space between the two stays: with HTTP
    // off, two spaces stand before the HTTPS address.
    if (port == 0) return std::string();
    return std::string(scheme) + "://" + (iface.empty() ? "localhost" : iface) + ":" + std::to_string(port) + "/";
  };
  return "Web server URLs: " + url("http", settings_.interfaceHTTP, settings_.portHTTP) + " " +
         url("https", settings_.interfaceHTTPS, settings_.portHTTPS);
}

// Returns a listening socket and stores its port in bound; on failure throws and leaves no
// descriptor open.
int WebHost::openListener(uint32_t port, std::atomic<int>& bound) {
  const std::string& addr = settings_.limits.listenerBindAddress;
  const std::string shown = (addr.empty() ? "0.0.0.0" : addr) + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (addr.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
    throw Error("Cannot listen on " + shown + ": not an IPv4 address");
  }
  // Non-blocking, so that an accept cannot hang when a client has already gone; close-on-exec
  // keeps the port out of child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("Cannot listen on " + shown + ": " + std::strerror(errno));
  // A restarted host can take its port again while old connections linger in TIME_WAIT. A port
  // with a live listener still fails in bind().
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close() may change errno and the message would then name the wrong
    // cause.
    const int err = errno;
    ::close(fd);
    throw Error("Cannot listen on " + shown + ": " + std::strerror(err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

namespace {

// The caller owns the returned context. On a failure after its creation it is freed before the
// throw.
SSL_CTX* makeServerContext(const std::string& file, const std::string& password) {
  Pkcs12Bundle bundle;
  try {
    bundle = Pkcs12Bundle::load(file, password);
  } catch (const std::exception& e) {
    throw Error("Cannot open the HTTPS certificate '" + file + "': " + e.what());
  }
  // A bundle can load without error and still lack one of the two, so this is checked apart from
  // the password.
  if (!bundle.certificate() || !bundle.privateKey())
    throw Error("Cannot open the HTTPS certificate '" + file + "': no certificate with a private key");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw Error("Cannot create the HTTPS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Both options concern TLS 1.2, since TLS 1.3 has neither feature. Without the first, a client
  // could ask for costly new handshakes on an open connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate(ctx, bundle.certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, bundle.privateKey()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    throw Error("Cannot open the HTTPS certificate '" + file + "': the key does not fit the certificate");
  }
  // The add1 call takes its own reference, so bundle may free its certificates on return. The
  // chain is sent along for clients that know only the root.
  for (const auto& ca : bundle.caCertificates()) SSL_CTX_add1_chain_cert(ctx, ca.get());
  return ctx;
}

}  // namespace

void WebHost::run() {
  {
    // From here on waitStopped() waits for finished_ instead of returning at once.
    std::lock_guard<std::mutex> lock(stateLock_);
    running_ = true;
  }
  // Runs on both ways out. Event streams are ended before the pool shuts down, because they occupy
  // its threads and would use up the five seconds. pool_ is null if its creation threw. finished_
  // comes last, so a waiter is not told of the end before the pool's shutdown.
  auto finish = [this] {
    listening_ = false;
    sse_->stop();
    engine_->halt();
    if (pool_) pool_->shutdown(HostThreads::Clock::now() + std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(stateLock_);
    finished_ = true;
    // Notified with the lock held: a waiter such as the destructor cannot go on, and destroy the
    // condition variable, before this call has returned.
    stateChanged_.notify_all();
  };
  try {
    const auto& l = settings_.limits;
    // Streams get threads on top of those for requests: with 8 and 64 the pool may have 72, so 64
    // open streams still leave 8 for other requests.
    pool_ = std::make_unique<HostThreads>(l.requestThreads + l.maxEventStreams, kIdleThreadTime);
    if (settings_.portHTTP != 0) gate_->addListener(openListener(settings_.portHTTP, boundHTTP_), nullptr);
    if (settings_.portHTTPS != 0) {
      struct stat st {};
      // Only a missing file is passed over. One that is there but does not open, for instance with
      // a wrong password, throws and ends the run.
      if (::stat(settings_.pkcs12File.c_str(), &st) == 0) {
        // Kept in the member at once, so the destructor frees it even if opening the listener
        // throws.
        tls_ = makeServerContext(settings_.pkcs12File, settings_.pkcs12Password);
        gate_->addListener(openListener(settings_.portHTTPS, boundHTTPS_), tls_);
      } else {
        ASX_LOG(log_, 1, "Cannot start HTTPS listener because the PKCS12 file does not exist.");
      }
    }
    // Set after the listeners are open, so whoever sees listening() true can read the bound ports.
    listening_ = true;
    // Cuts off "Web server URLs: ", which is 17 characters long; the number must follow the text
    // in urlsLine().
    if (hostLog_) hostLog_->write("INF", "Now listening: " + urlsLine().substr(17));
    gate_->run();
  } catch (const std::exception& e) {
    if (hostLog_) hostLog_->write("ERR", "Hosting failed to start", e.what());
    // Must come before the rethrow, or waitStopped() and the destructor would wait out their whole
    // time for a run that has already failed.
    finish();
    throw;
  }
  finish();
}

void WebHost::stop() {
  // Later calls, such as the destructor's after an explicit stop(), return here. The pool is not
  // touched: run() creates it and shuts it down on its own thread.
  if (stopRequested_.exchange(true)) return;
  gate_->stop();
  sse_->stop();
  engine_->halt();
}

bool WebHost::waitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stateLock_);
  // A run() not yet begun counts as stopped. running_ stays true afterwards; finished_ marks the
  // end.
  return stateChanged_.wait_for(lock, timeout, [this] { return !running_ || finished_; });
}

int WebHost::openConnections() const { return gate_->openConnections(); }

// Answers, without reading the body, a request the host refuses.
void WebHost::refuse(HostConnection& conn, int status, const std::string& method) {
  HostStream strm(conn, HostConnection::Clock::now(), std::chrono::seconds(settings_.limits.writeTimeout), 0);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                             "\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\nExpires: -1\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n";
  strm.write(answer.data(), answer.size());
  strm.flush();
  // A lingering close, so that the client reads the answer before any reset:
  // what it still sends is discarded, for half a second at most.
  if (!conn.tls()) {
    ::shutdown(conn.fd, SHUT_WR);
    const auto until = HostConnection::Clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    while (HostConnection::Clock::now() < until) {
      pollfd p{conn.fd, POLLIN, 0};
      // Waits of 50 ms let the loop check its time even when the client is silent, so it overruns
      // by about one wait.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(conn.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
  }
  if (hostLog_) hostLog_->write("INF", "Request refused " + method + " - " + std::to_string(status));
}

// The whole next request, or a head the host refuses, is in the buffer.
bool WebHost::requestReady(const HostConnection& conn) const {
  const size_t end = conn.headEnd();
  if (end == std::string::npos) return false;
  const RequestHead head = RequestHead::parse(std::string_view(conn.buffer).substr(conn.consumed, end));
  // end is counted from consumed: with a head of 120 bytes and a body of 30, the request is ready
  // at 150 buffered bytes. A refused head needs no body.
  return head.refusal(settings_.limits.maxRequestBodySize) != 0 || conn.buffered() >= end + head.bodyBytes();
}

// Answers requests on this thread as long as the client has the next one ready. A plain return
// destroys conn and so closes the connection; giveBack() keeps it open.
void WebHost::serve(std::unique_ptr<HostConnection> conn) {
  const auto& l = settings_.limits;
  for (;;) {
    const size_t end = conn->headEnd();
    if (end == std::string::npos) return;
    const RequestHead head = RequestHead::parse(std::string_view(conn->buffer).substr(conn->consumed, end));
    // A connection over its budget gets 503 before its head is judged.
    const int status = conn->overBudget ? 503 : head.refusal(l.maxRequestBodySize);
    if (status != 0) return refuse(*conn, status, head.method);
    // The answer too must be taken within the request's time (a stream excepted).
    const auto deadline = conn->requestStart + std::chrono::seconds(l.requestTimeout);
    // Both times count from requestStart, not from now: with a requestTimeout of 30 they lie 30
    // and 60 seconds after it.
    HostStream strm(*conn, deadline, std::chrono::seconds(l.writeTimeout), end + l.maxRequestBodySize,
                    deadline + std::chrono::seconds(l.requestTimeout));
    ++conn->requests;
    // The count has just gone up, so with a maximum of 100 the hundredth answer itself tells the
    // client that the connection closes.
    const bool closeAfter = stopRequested_ || conn->requests >= l.keepAliveMaxCount;
    bool closed = false;
    const bool served = engine_->serveOne(strm, closeAfter, closed);
    // flush() stands first so that it runs even when served is false, and what was written still
    // goes out.
    const bool ok = strm.flush() && served;
    if (!ok || closed || closeAfter || stopRequested_) return;
    conn->compact();
    // A client that asks again at once is served on this thread; any other
    // waits in the gate, without a thread.
    if (!requestReady(*conn)) strm.receiveFor(std::chrono::milliseconds(2));
    if (!requestReady(*conn)) return gate_->giveBack(std::move(conn));
    // A request served in the same loop gets its full time, not what the one before it left over.
    conn->requestStart = HostConnection::Clock::now();
  }
}

void WebHost::handle(const httplib::Request& req, httplib::Response& res) {
  // The rewritten path serves the lookups below; req.path stays as sent, for the endpoint and the
  // log.
  const std::string path = UrlRewrites::apply(req.path);
  // Set before any branch, so preflights and 404 answers carry them too. An endpoint can replace
  // them afterwards.
  setNoCache(res);
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Endpoint* endpoint = endpoints_ ? endpoints_(method, path) : nullptr;
  cors_->apply(req, res);
  // Comes before routing is acted on: a preflight gets 204 even for a path without an endpoint,
  // and no endpoint runs for it.
  if (CorsPolicy::isPreflight(req)) {
    res.status = 204;
    return;
  }
  // Files come second: an endpoint wins over a file of the same path. A file that cannot be read
  // falls through to the 404.
  if (endpoint == nullptr && method == "GET") {
    if (auto file = files_->resolve(path)) {
      std::string body;
      if (readWholeFile(file->path, body)) {
        replaceHeader(res, "Cache-Control", "no-cache, no-store, must-revalidate");
        replaceHeader(res, "Pragma", "no-cache");
        replaceHeader(res, "Expires", "0");
        res.status = 200;
        res.set_content(std::move(body), file->contentType.c_str());
        return;
      }
    }
  }
  if (endpoint) {
    (*endpoint)(req, res);
    return;
  }
  res.status = 404;
}

void WebHost::logRequest(const httplib::Request& req, const httplib::Response& res) {
  // The size is that of the body held in memory, so an answer streamed in chunks is logged with 0.
  hostLog_->write("INF", "Request finished " + req.version + " " + req.method + " " + req.path + " - " +
                             std::to_string(res.status) + " " + std::to_string(res.body.size()) + " " +
                             res.get_header_value("Content-Type"));
}

}  // namespace asx

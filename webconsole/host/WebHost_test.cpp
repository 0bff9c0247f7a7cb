/*
 * Runs real hosts in process and checks what clients get over sockets: headers, refusals, time
 * limits, connection bounds and behaviour under slow clients. HostFixture writes a small web root,
 * builds the route table and the host, runs it on its own thread and waits until it listens;
 * TearDown stops it and joins. Requests are mostly raw bytes, so that broken or unfinished ones
 * can be sent too. The tests without the fixture build their own hosts, for failed starts and the
 * line of URLs.
 */
#include "webconsole/host/WebHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/InstallFolder.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/ApiRoutes.h"
#include "webconsole/routes/RouteTable.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connectTo(int port) { return test::connectLoopback(port); }

// n connections, each having sent bytes.
std::vector<int> openSending(int port, int n, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    // MSG_NOSIGNAL turns a send to a closed connection into an error; the SIGPIPE signal would end
    // the whole test program.
    if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed connect is kept as -1, so the caller can count failures. The sockets stay open, and
    // the caller closes them.
    fds.push_back(fd);
  }
  return fds;
}

// Sends bytes and reads until the server closes or nothing more comes for quiet.
std::string talk(int port, const std::string& bytes, std::chrono::milliseconds quiet = 3000ms) {
  const int fd = connectTo(port);
  // A failed connect gives the same empty text as a connection closed without an answer.
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The quiet time starts anew after each piece received; it bounds the gaps, not the whole
    // talk.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Without a line end, find() gives npos and the whole text comes back, so a failed comparison
// shows what was received.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Asks the server to close, so talk() ends with the answer instead of waiting out its 3 seconds of
// quiet.
std::string getRequest(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

// A host in process with the console's route table, on free ports.
class HostFixture : public ::testing::Test {
 protected:
  // Must be called by the test itself, since the limits differ between tests. Returns when the
  // host listens, or fails after at most 30 seconds.
  void start(ConfigWebHostLimits limits = {}, bool https = false) {
    std::filesystem::create_directories(dir_.file("wwwroot/docs"));
    test::writeFile(dir_.file("wwwroot/index.html"), "<html>start</html>");
    test::writeFile(dir_.file("wwwroot/app.js"), "let x = 1;");
    test::writeFile(dir_.file("wwwroot/docs/readme.txt"), "docs");
    test::writeFile(dir_.file("wwwroot/data.unknownext"), "x");
    // Lies beside the web root, not in it. The symbolic link below points to it from inside, so
    // both ways out of the folder can be tried.
    test::writeFile(dir_.file("secret.txt"), "SECRET");
    std::filesystem::create_symlink(dir_.file("secret.txt"), dir_.file("wwwroot/link.txt"));
    WebHost::Settings s;
    s.portHTTP = static_cast<uint32_t>(test::freeTcpPort());
    if (https) {
      s.portHTTPS = static_cast<uint32_t>(test::freeTcpPort());
      s.pkcs12File = test::TestPki::shared().serverP12();
      s.pkcs12Password = test::TestPki::shared().password();
    }
    s.webRoot = dir_.file("wwwroot");
    s.limits = limits;
    // Set after the copy, so the host stays on loopback whatever limits the test passes.
    s.limits.listenerBindAddress = "127.0.0.1";
    RouteTable::Context ctx;
    ctx.log = &log_;
    routes_ = std::make_unique<RouteTable>(ctx);
    // The host needs the lookup when it is built, and the routes need the host's SseHub. So the
    // table is made empty, the host gets a pointer to it, and the routes are registered before the
    // thread starts to serve.
    RouteTable* r = routes_.get();
    host_ = std::make_unique<WebHost>(log_, s, [r](const std::string& m, const std::string& p) { return r->find(m, p); });
    ApiRoutes::registerAll(*routes_, host_->sse(), [](const std::string& id) { return id == "s1"; });
    thread_ = std::thread([this] {
      // An exception that left the thread function would end the process. Its text is kept instead
      // and shown by the assertion below.
      try {
        host_->run();
      } catch (const std::exception& e) {
        runError_ = e.what();
      }
    });
    const auto until = Clock::now() + 30s;
    while (!host_->listening() && runError_.empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(host_->listening()) << runError_;
    // Read only now, because both stay 0 until run() has opened its listeners.
    port_ = host_->boundPortHTTP();
    tlsPort_ = host_->boundPortHTTPS();
  }
  void TearDown() override {
    if (host_) {
      // stop() must come before join(), as run() blocks until it is asked to end.
      host_->stop();
      if (thread_.joinable()) thread_.join();
    }
  }

  test::InstallFolder dir_;
  LogDispatcher log_;
  // Declared before host_ and so destroyed after it: the host's lookup holds a bare pointer to
  // this table.
  std::unique_ptr<RouteTable> routes_;
  std::unique_ptr<WebHost> host_;
  std::thread thread_;
  std::string runError_;
  int port_ = 0;
  int tlsPort_ = 0;
};

TEST_F(HostFixture, AnswersCarryTheHeadersOfTheirKind) {
  start();
  struct Case {
    std::string path;
    std::string status;
    std::string cacheControl;
    std::string expires;
    std::string contentType;
    std::string body;  // "" for not checked
  };
  // Three kinds of answer differ in their cache headers: static files, pictures and the rest.
  // Picture answers may be cached for a day (86400 seconds), even when they are 404. Their route
  // matches in any letter case but the file name does not: "/PICS/TOTP_OK.png" is found,
  // "/pics/totp_ok.png" is not. "/docs/" is 404 because that folder has no start document.
  const Case cases[] = {
      {"/version", "HTTP/1.1 200 OK", "no-cache, no-store", "-1", "application/json; charset=utf-8", "\"version\""},
      {"/VERSION", "HTTP/1.1 200 OK", "no-cache, no-store", "-1", "application/json; charset=utf-8", "\"version\""},
      {"/dashboard", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/html", "<html>start</html>"},
      {"/users/42", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/html", "<html>start</html>"},
      {"/logs?x=1", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/html", "<html>start</html>"},
      {"/", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/html", "<html>start</html>"},
      {"/app.js", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/javascript", "let x = 1;"},
      {"/docs/", "HTTP/1.1 404 Not Found", "no-cache, no-store", "-1", "", ""},
      {"/docs/readme.txt", "HTTP/1.1 200 OK", "no-cache, no-store, must-revalidate", "0", "text/plain", "docs"},
      {"/Dashboard", "HTTP/1.1 404 Not Found", "no-cache, no-store", "-1", "", ""},
      {"/data.unknownext", "HTTP/1.1 404 Not Found", "no-cache, no-store", "-1", "", ""},
      {"/pics/TOTP_OK.png", "HTTP/1.1 200 OK", "public,max-age=86400", "-1", "image/png", ""},
      {"/PICS/TOTP_OK.png", "HTTP/1.1 200 OK", "public,max-age=86400", "-1", "image/png", ""},
      {"/pics/mfa-mgmt-100x100.jpg", "HTTP/1.1 200 OK", "public,max-age=86400", "-1", "image/jpeg", ""},
      {"/pics/nope.png", "HTTP/1.1 404 Not Found", "public,max-age=86400", "-1", "", ""},
      {"/pics/totp_ok.png", "HTTP/1.1 404 Not Found", "public,max-age=86400", "-1", "", ""},
      {"/sse", "HTTP/1.1 400 Bad Request", "no-cache, no-store", "-1", "", ""},
      {"/sse?sessionID=unknown", "HTTP/1.1 400 Bad Request", "no-cache, no-store", "-1", "", ""},
  };
  httplib::Client cli("127.0.0.1", port_);
  for (const auto& c : cases) {
    // Asked twice: the raw answer gives the exact status line, the client below the parsed
    // headers.
    const std::string raw = talk(port_, getRequest(c.path));
    EXPECT_EQ(statusLine(raw), c.status) << c.path;
    auto res = cli.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    // A count of 1 shows that a later header replaced the host's first one instead of being added
    // beside it.
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cacheControl) << c.path;
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache") << c.path;
    EXPECT_EQ(res->get_header_value("Expires"), c.expires) << c.path;
    if (!c.contentType.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType) << c.path;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
    // No request here sends an Origin, and no origin is configured.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.path;
  }
  auto png = cli.Get("/pics/TOTP_OK.png");
  ASSERT_TRUE(png);
  // A PNG file begins with a byte that is not a letter, then "PNG", hence the start at 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

TEST_F(HostFixture, StaticFilesNeverLeaveTheWebRoot) {
  start();
  // The ways out are plain "..", percent-encoded dots and slashes (%2e, %2f), backslashes (%5c), a
  // symbolic link, a doubled slash and an encoded null byte. "/docs/..%5c..%5csecret.txt", for
  // example, decodes to "/docs/..\..\secret.txt". "/./index.html" would stay inside the root, yet
  // gets 404 as well.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",
                           "/docs/../../secret.txt", "/docs/..%5c..%5csecret.txt", "/%5c..%5csecret.txt",
                           "/link.txt", "/./index.html", "//etc/passwd", "/index.html%00.txt"}) {
    const std::string raw = talk(port_, getRequest(path));
    EXPECT_EQ(statusLine(raw), "HTTP/1.1 404 Not Found") << path;
    // Looks at the whole answer, so the file's text would be noticed under any status.
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << path;
  }
}

TEST_F(HostFixture, BodiesAreCheckedBeforeTheRouteRuns) {
  ConfigWebHostLimits l;
  // 1,048,576 bytes; the body called big below has 2,097,152, twice the limit.
  l.maxRequestBodySize = 1 << 20;
  start(l);
  auto post = [](const std::string& path, const std::string& type, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string big(2 << 20, 'x');
  // The statuses tell the checks apart: 415 for the kind of content, 411 for a length not given,
  // 413 for one too large, 400 for contradicting lengths or JSON that does not fit. The last two
  // cases pass, so the checks are shown not to refuse too much.
  const Case cases[] = {
      {"wrong content type", post("/mgmt/signIn", "text/plain", "{}"), "HTTP/1.1 415 Unsupported Media Type"},
      {"broken JSON", post("/mgmt/signIn", "application/json", "{\"user\":"), "HTTP/1.1 400 Bad Request"},
      {"wrong member kind", post("/mgmt/signIn", "application/json", "{\"user\":[1]}"), "HTTP/1.1 400 Bad Request"},
      {"empty body", post("/mgmt/signIn", "application/json", ""), "HTTP/1.1 400 Bad Request"},
      {"too large", "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(big.size()) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked", "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"no length", "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n{}",
       "HTTP/1.1 411 Length Required"},
      {"compressed", "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Encoding: "
                     "gzip\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"two lengths", "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"charset is fine", post("/mgmt/signIn", "application/json; charset=utf-8", "{\"user\":\"a\"}"),
       "HTTP/1.1 200 OK"},
      {"path any case", post("/MGMT/SIGNIN", "application/json", "{}"), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string raw = talk(port_, c.request);
    EXPECT_EQ(statusLine(raw), c.status) << c.name;
  }
  // The too-large body is answered at once, not read: the client still has it all to send.
  const int fd = connectTo(port_);
  // Announces 2 << 20 bytes, written out, and sends none of them.
  const std::string head = "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2097152\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  // The connection is still open and the body unsent, so an answer within 5 seconds proves that
  // the host did not wait for it.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(statusLine(std::string(buf, static_cast<size_t>(n))), "HTTP/1.1 413 Payload Too Large");
  ::close(fd);
}

TEST_F(HostFixture, EveryApiRouteAnswersInAnyLetterCase) {
  start();
  size_t posts = 0;
  for (const auto& r : routes_->routes()) {
    if (r.method != "POST") continue;
    ++posts;
    std::string mixed = r.path;
    // Raises every second character, from the first: "/mgmt/signIn" becomes "/mGmT/SiGnIn".
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    for (const std::string& path : {r.path, mixed}) {
      const std::string raw = talk(port_, "POST " + path +
                                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                                                  "application/json\r\nContent-Length: 2\r\n\r\n{}");
      EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK") << path;
      // An answer of the route's own (here, without the console's logic
      // objects or a session, an error answer), never a refusal of the frame.
      const bool refused = raw.find("{\"result\":\"SESSIONID\",\"errorMessage\":\"Invalid sessionID!\"}") != std::string::npos;
      // Both forms carry status 200, so the status alone would not tell a route's refusal from its
      // success; the body has to be read.
      EXPECT_TRUE(refused || raw.find("\"result\":\"ERROR\",\"errorMessage\":") != std::string::npos) << path;
    }
  }
  // The fixed numbers make a lost or added route show up: 39 POST routes and 3 others. They must
  // be changed along with the table.
  EXPECT_EQ(posts, 39u);
  EXPECT_EQ(routes_->routes().size(), 42u);
}

TEST_F(HostFixture, CorsHeadersOnlyForTheConfiguredOrigin) {
  ConfigWebHostLimits l;
  l.corsOrigin = "http://localhost:4200";
  start(l);
  auto preflight = [](const std::string& origin) {
    return "OPTIONS /mgmt/signIn HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: " + origin +
           "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n";
  };
  const std::string ok = talk(port_, preflight("http://localhost:4200"));
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 204 No Content");
  // The line end belongs to the search text, so a longer value such as port 42001 would not match.
  EXPECT_NE(ok.find("Access-Control-Allow-Origin: http://localhost:4200\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Access-Control-Allow-Credentials: true\r\n"), std::string::npos);
  EXPECT_NE(ok.find("Access-Control-Allow-Methods: POST\r\n"), std::string::npos);
  // The answer names what the preflight asked for, here the one header "content-type".
  EXPECT_NE(ok.find("Access-Control-Allow-Headers: content-type\r\n"), std::string::npos);
  // Another origin gets no CORS header at all, not even the methods; that absence makes a browser
  // block the call.
  const std::string other = talk(port_, preflight("http://evil.example"));
  EXPECT_EQ(other.find("Access-Control-"), std::string::npos) << other;
  // An ordinary request without preflight needs the header too, or the browser would keep the
  // answer from the page.
  const std::string simple = talk(port_, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: "
                                             "http://localhost:4200\r\n\r\n");
  EXPECT_NE(simple.find("Access-Control-Allow-Origin: http://localhost:4200\r\n"), std::string::npos);
}

TEST_F(HostFixture, KeptAliveAndPipelinedRequestsAreEachAnswered) {
  start();
  // Both requests leave in one send and only the second asks to close, so the host must keep the
  // rest of its buffer after the first answer.
  const std::string two = "GET /version HTTP/1.1\r\nHost: x\r\n\r\nGET /version HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n";
  const std::string raw = talk(port_, two);
  size_t count = 0;
  // Searching on from p + 1 counts each status line once.
  for (size_t p = raw.find("HTTP/1.1 200 OK"); p != std::string::npos; p = raw.find("HTTP/1.1 200 OK", p + 1)) ++count;
  EXPECT_EQ(count, 2u) << raw;
}

TEST_F(HostFixture, HttpsAnswersWithTheCertificateOfThePkcs12File) {
  start({}, true);
  ASSERT_NE(tlsPort_, 0);
  httplib::SSLClient cli("127.0.0.1", tlsPort_);
  // The client trusts only the test authority and checks the server against it, so any answer at
  // all proves that the right certificate was sent.
  cli.set_ca_cert_path(test::TestPki::shared().caPem().c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/version");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"version\"");
  // Clients that open a connection and never start the handshake hold no thread.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(tlsPort_));
  // The client does not keep connections by default, so this call needs a handshake of its own
  // while 100 others are still pending.
  auto again = cli.Get("/pics/OK.png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(HostFixture, DrippingClientsAndOpenStreamsDoNotStopOtherRequests) {
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // Raises the soft limit to the hard one. Both ends of a connection live in this process: 2,000
  // slow clients and 64 streams need 4,128 descriptors, hence the 5,000 asked for below.
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  ASSERT_GE(nofile.rlim_cur, 5000u) << "the test needs descriptors for 2,000 clients and the host's ends";
  ConfigWebHostLimits l;
  // Together with the 64 streams this makes a pool of 72 threads, far fewer than the 2,000 clients
  // to come.
  l.requestThreads = 8;
  l.maxEventStreams = 64;
  l.maxEventStreamsPerSession = 64;  // all of them for the one session of the fixture
  start(l);

  // 64 event streams: all the pool threads that streams may have.
  const std::vector<int> streams = openSending(port_, 64, "GET /sse?sessionID=s1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The streams open on the host's threads after the sends have returned, so their number has to
  // be awaited before the bound can be tested.
  const auto until = Clock::now() + 30s;
  while (host_->sse().openStreams() < 64 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_->sse().openStreams(), 64u);
  // One more is refused, not queued behind a thread.
  EXPECT_EQ(statusLine(talk(port_, getRequest("/sse?sessionID=s1"))), "HTTP/1.1 503 Service Unavailable");

  // 2,000 clients that send a request head one byte at a time, slowly.
  const std::vector<int> drips = openSending(port_, 2000, "G");
  // A failed connect is -1 in the list; with fewer slow clients the test would show less than it
  // claims.
  ASSERT_EQ(std::count(drips.begin(), drips.end(), -1), 0);
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    // Continues the "G" already sent. The blank line that ends a head is missing, so these
    // requests never become complete. The 31 bytes at 200 ms apiece take about 6 seconds.
    const std::string rest = "ET /version HTTP/1.1\r\nHost: x\r\n";
    for (size_t k = 0; k < rest.size() && dripping; ++k) {
      // MSG_DONTWAIT keeps one full socket from holding up the bytes for the others.
      for (int fd : drips) ::send(fd, &rest[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  // Lets the dripping get under way before the time is measured.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const std::string raw = talk(port_, getRequest("/version"));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
    // A request that had to wait for a slow client's thread would take seconds, so one second
    // separates the two outcomes.
    EXPECT_LT(took, 1s) << "attempt " << i;
  }
  // A pushed event reaches the streams while all this goes on.
  host_->sse().pushAll("hello");
  char buf[4096];
  pollfd p{streams[0], POLLIN, 0};
  std::string got;
  const auto eventUntil = Clock::now() + 10s;
  // The stream's headers and the event may arrive in separate pieces, so they are gathered until
  // the event is whole. The blank line after the data is what ends an event.
  while (got.find("data: hello\n\n") == std::string::npos && Clock::now() < eventUntil) {
    if (::poll(&p, 1, 500) > 0) {
      const ssize_t n = ::recv(streams[0], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("data: hello\n\n"), std::string::npos) << got;
  // The thread sends on the descriptors in drips, so it is told to end and joined before they are
  // closed; a closed number could otherwise be given to another connection.
  dripping = false;
  dripper.join();
  for (int fd : drips) ::close(fd);
  for (int fd : streams) ::close(fd);
}

TEST_F(HostFixture, BodiesThatDripHoldNoThread) {
  ConfigWebHostLimits l;
  l.requestThreads = 2;
  // No stream threads are added, so the pool has 2 threads in all against 50 slow senders.
  l.maxEventStreams = 0;
  start(l);
  // Far more slow senders than threads, each with a whole head and a body that never ends.
  const std::vector<int> slow = openSending(port_, 50,
                                            "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                            "application/json\r\nContent-Length: 1000\r\n\r\n{");
  // Gives the heads time to reach the host, so the requests below meet all the slow senders. They
  // announce 1000 bytes and send one, leaving 999 outstanding.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(statusLine(talk(port_, getRequest("/version"))), "HTTP/1.1 200 OK");
    // With a thread tied to each slow body, both threads would be taken and this request would
    // have to wait for a time-out.
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  for (int fd : slow) ::close(fd);
}

TEST_F(HostFixture, AnAnswerNotTakenIsGivenUpAtTheDeadline) {
  ConfigWebHostLimits l;
  // One second against 30 for a single write: as the test waits 20 seconds at most, an end within
  // them can only come from the request's own time.
  l.requestTimeout = 1;
  l.writeTimeout = 30;
  start(l);
  // 50,331,648 bytes, more than the socket buffers on both sides take up, so the host really gets
  // stuck in writing.
  test::writeFile(dir_.file("wwwroot/big.txt"), std::string(48 << 20, 'b'));
  const int fd = connectTo(port_);
  // A small receive buffer fills soon, and the kernel then stops taking bytes from the host.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = getRequest("/big.txt");
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The client reads nothing: the host stops writing after the request's
  // time, well before the write time-out, and lets the connection go.
  const auto until = Clock::now() + 20s;
  // Without this pause the loop could see 0 connections before the host has accepted the one just
  // made, and the test would pass without testing anything.
  std::this_thread::sleep_for(200ms);
  while (host_->openConnections() > 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host_->openConnections(), 0);
  ::close(fd);
}

TEST_F(HostFixture, ABodyAfterExpectContinueIsRead) {
  start();
  const int fd = connectTo(port_);
  const std::string head = "POST /mgmt/signIn HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                           "application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The body has not been sent yet, so what arrives here must be the interim answer; a host that
  // waited for the body first would run into the 10 seconds.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // Compared whole: the final answer must not follow before the two bytes of the body are there.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "{}", 2, MSG_NOSIGNAL);
  std::string rest;
  while (::poll(&p, 1, 5000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The interim answer was taken off above, so rest must begin with the final status line.
  EXPECT_EQ(statusLine(rest), "HTTP/1.1 200 OK") << rest;
  EXPECT_EQ(rest.find("100 Continue"), std::string::npos) << "answered once";
  EXPECT_NE(rest.find("\"result\":"), std::string::npos) << "the route's own answer";
}

TEST_F(HostFixture, ADrippedHeadIsCutOffAtItsDeadline) {
  ConfigWebHostLimits l;
  // The head's time runs in whole seconds, and 1 is short enough to await; the 20 seconds below
  // leave room for a busy machine.
  l.requestHeaderTimeout = 1;
  start(l);
  const int fd = connectTo(port_);
  ::send(fd, "GET /ver", 8, MSG_NOSIGNAL);
  // The host closes the connection without an answer once the head's time is up.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char c;
  // 0 means an orderly close with nothing sent before it. An answer would give 1, a reset -1.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(HostFixture, ConnectionsBeyondTheBoundAreRefused) {
  ConfigWebHostLimits l;
  l.maxConnections = 10;
  start(l);
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) held.push_back(connectTo(port_));
  // connect() succeeds as soon as the kernel has queued the connection, so the test waits until
  // the host itself counts all ten.
  const auto until = Clock::now() + 10s;
  while (host_->openConnections() < 10 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // The eleventh is closed without a byte, not answered with an error status.
  EXPECT_EQ(talk(port_, getRequest("/version")), "");
  for (int fd : held) ::close(fd);
  // The host notices the closed clients in its own time. Asking before the places are free could
  // be refused again.
  const auto freed = Clock::now() + 10s;
  while (host_->openConnections() > 0 && Clock::now() < freed) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(statusLine(talk(port_, getRequest("/version"))), "HTTP/1.1 200 OK");
}

TEST(WebHostTest, PortInUseFailsTheRun) {
  LogDispatcher log;
  const int port = test::freeTcpPort();
  // Takes the port first and listens on it. The host's SO_REUSEADDR does not help against a
  // listening socket, so its bind() must fail.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  WebHost::Settings s;
  s.portHTTP = static_cast<uint32_t>(port);
  // The empty Endpoints is allowed: the host checks it before a lookup, and no request comes here.
  WebHost host(log, s, {});
  try {
    // Called on the test's own thread, because it is expected to throw rather than block.
    host.run();
    FAIL() << "run did not fail";
  } catch (const std::exception& e) {
    // Shows the address used when none is configured, and that the reason is the one bind() gave,
    // although the socket was closed before the text was made.
    EXPECT_EQ(std::string(e.what()), "Cannot listen on 0.0.0.0:" + std::to_string(port) + ": Address already in use");
  }
  ::close(blocker);
}

TEST(WebHostTest, WrongPkcs12PasswordFailsTheRunAndAMissingFileOnlyClosesHttps) {
  LogDispatcher log;
  WebHost::Settings s;
  // The HTTP port stays 0, so the outcome depends on HTTPS alone.
  s.portHTTPS = static_cast<uint32_t>(test::freeTcpPort());
  s.pkcs12File = test::TestPki::shared().serverP12();
  s.pkcs12Password = "wrong";
  WebHost bad(log, s, {});
  // The file is there but does not open with this password, which ends the run before the HTTPS
  // port is opened.
  EXPECT_THROW(bad.run(), std::exception);

  s.pkcs12File = "/nonexistent/server.p12";
  // With no HTTP port and no certificate file the host runs without a single listener, and still
  // reports that it is listening.
  s.portHTTP = 0;
  WebHost missing(log, s, {});
  // This run succeeds and blocks until stop(), so it needs its own thread.
  std::thread t([&] { missing.run(); });
  const auto until = Clock::now() + 10s;
  while (!missing.listening() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // 0 means that the listener was left out, although a port is set.
  EXPECT_EQ(missing.boundPortHTTPS(), 0);
  missing.stop();
  t.join();
}

TEST(WebHostTest, UrlsLineNamesBothListeners) {
  LogDispatcher log;
  WebHost::Settings s;
  s.portHTTP = 5002;
  s.portHTTPS = 5003;
  // The host is only built, not run, so no port is opened; its destructor finds nothing to wait
  // for and returns at once.
  EXPECT_EQ(WebHost(log, s, {}).urlsLine(), "Web server URLs: http://localhost:5002/ https://localhost:5003/");
  s.portHTTP = 0;
  s.interfaceHTTPS = "10.0.0.1";
  // HTTP is off and leaves its place empty, hence the two spaces. The interface setting changes
  // the name shown, in place of localhost.
  EXPECT_EQ(WebHost(log, s, {}).urlsLine(), "Web server URLs:  https://10.0.0.1:5003/");
}

}  // namespace
}  // namespace asx

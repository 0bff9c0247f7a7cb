#include "tests/support/HttpsStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace asx::test {
namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

HttpsStub::HttpsStub(const std::string& certPem, const std::string& keyPem) {
  port_ = freeTcpPort();
  const std::string script = sourceDir() + "/tools/https-stub.py";
  const std::string port = std::to_string(port_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::execlp("python3", "python3", script.c_str(), port.c_str(), certPem.c_str(), keyPem.c_str(),
             dir_.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the HTTPS stub ended at start");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the HTTPS stub did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpsStub::~HttpsStub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void HttpsStub::setReplies(const std::string& json) {
  // Written aside and renamed, so that a request never reads half a file.
  writeFile(dir_.file("replies.tmp"), json);
  std::rename(dir_.file("replies.tmp").c_str(), dir_.file("replies.json").c_str());
}

std::vector<std::string> HttpsStub::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(dir_.file("requests.jsonl")));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace asx::test

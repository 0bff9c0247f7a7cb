#include "common/token/ByteStream.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace asx {

void ByteStream::readExactly(std::span<uint8_t> data) {
  size_t got = 0;
  while (got < data.size()) {
    const size_t n = readSome(data.subspan(got));
    if (n == 0) {
      throw StreamEndError(fmt::format("Stream ended after {} of {} bytes", got, data.size()));
    }
    got += n;
  }
}

void FdByteStream::write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // send() with MSG_NOSIGNAL keeps a closed peer from killing the process;
    // descriptors that are not sockets fall back to write().
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("Write failed: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
}

size_t FdByteStream::readSome(std::span<uint8_t> data) {
  if (data.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    throw Error(fmt::format("Read failed: {}", std::strerror(errno)));
  }
}

void MemoryByteStream::write(std::span<const uint8_t> data) {
  written_.insert(written_.end(), data.begin(), data.end());
}

size_t MemoryByteStream::readSome(std::span<uint8_t> data) {
  const size_t n = std::min(data.size(), input_.size() - pos_);
  std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, data.begin());
  pos_ += n;
  return n;
}

}  // namespace asx

#pragma once
// The byte stream a token is sent on and read from. The TLS connections of the
// token-protocol client and listener implement it; FdByteStream serves plain
// descriptors (socket pairs in tests) and MemoryByteStream in-memory buffers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/Error.h"

namespace asx {

// The stream ended before the expected number of bytes arrived.
class StreamEndError : public Error {
 public:
  using Error::Error;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Writes every byte of data or throws Error.
  virtual void write(std::span<const uint8_t> data) = 0;

  // Reads at most data.size() bytes and returns how many it read; blocks until
  // at least one byte is there. Returns 0 only at the end of the stream.
  // Throws Error on a failure of the stream itself.
  virtual size_t readSome(std::span<uint8_t> data) = 0;

  // Fills data completely; throws StreamEndError when the stream ends first.
  void readExactly(std::span<uint8_t> data);
};

// A POSIX descriptor (socket, pipe); the caller keeps ownership of it.
class FdByteStream : public ByteStream {
 public:
  explicit FdByteStream(int fd) : fd_(fd) {}
  void write(std::span<const uint8_t> data) override;
  size_t readSome(std::span<uint8_t> data) override;

 private:
  int fd_;
};

// Reads from a fixed buffer and collects what is written.
class MemoryByteStream : public ByteStream {
 public:
  MemoryByteStream() = default;
  explicit MemoryByteStream(std::vector<uint8_t> input) : input_(std::move(input)) {}
  void write(std::span<const uint8_t> data) override;
  size_t readSome(std::span<uint8_t> data) override;

  const std::vector<uint8_t>& written() const { return written_; }
  size_t remaining() const { return input_.size() - pos_; }

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  std::vector<uint8_t> written_;
};

}  // namespace asx

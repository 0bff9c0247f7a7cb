#pragma once
// A blocking, bidirectional byte stream (a TLS connection, a socket, a test pipe).
#include <cstddef>
#include <cstdint>

namespace asx {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer closed the stream. Throws asx::Error on failure or time-out.
  virtual size_t readSome(uint8_t* data, size_t size) = 0;
  // Writes everything or throws asx::Error.
  virtual void writeAll(const uint8_t* data, size_t size) = 0;
  // Reads exactly size bytes; throws asx::Error when the stream ends first.
  void readExact(uint8_t* data, size_t size);
};

}  // namespace asx

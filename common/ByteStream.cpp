#include "common/ByteStream.h"

#include "common/Error.h"

namespace asx {

void ByteStream::readExact(uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t n = readSome(data + done, size - done);
    if (n == 0) throw Error("Connection closed by peer");
    done += n;
  }
}

}  // namespace asx

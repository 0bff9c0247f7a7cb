#pragma once
// The built-in pictures, drawn at build time and compiled in; looked up by
// exact, case-sensitive name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace asx {

struct PictureEntry {
  const char* name;
  const unsigned char* data;
  size_t size;
};

class Pictures {
 public:
  struct Picture {
    std::string_view bytes;
    const char* contentType;
  };
  static std::optional<Picture> find(std::string_view name);
  static size_t count();
};

// Written by the build step (picture_gen).
extern const PictureEntry kBuiltinPictures[];
extern const size_t kBuiltinPictureCount;

}  // namespace asx

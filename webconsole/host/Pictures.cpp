/*
 * Finds a picture by name in a hash index that the first lookup builds from the compiled-in table.
 * Keys and returned bytes are views into that table, so lookups copy no picture and the results
 * stay valid for the whole run.
 */
#include "webconsole/host/Pictures.h"

#include <unordered_map>

namespace asx {

namespace {
const std::unordered_map<std::string_view, const PictureEntry*>& index() {
  static const auto m = [] {
    std::unordered_map<std::string_view, const PictureEntry*> out;
    for (size_t i = 0; i < kBuiltinPictureCount; ++i) out.emplace(kBuiltinPictures[i].name, &kBuiltinPictures[i]);
    return out;
  }();
  return m;
}
}  // namespace

std::optional<Pictures::Picture> Pictures::find(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) return std::nullopt;
  // The type follows from the name's ending alone: "TOTP.png" gives image/png, and a found name
  // with another ending gives image/jpeg.
  const bool png = name.size() >= 4 && name.substr(name.size() - 4) == ".png";
  return Picture{std::string_view(reinterpret_cast<const char*>(it->second->data), it->second->size),
                 png ? "image/png" : "image/jpeg"};
}

size_t Pictures::count() { return kBuiltinPictureCount; }

}  // namespace asx

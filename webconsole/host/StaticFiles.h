#pragma once
// Files of the web root ("wwwroot") for GET requests. A request never leaves
// the root: a path with "..", ".", an empty segment, a backslash or a NUL, or
// one that resolves (through symbolic links) outside the root, is not found.
// A folder gives its first default document; files whose extension has no
// content type in the table are not served.
#include <optional>
#include <string>

namespace asx {

class StaticFiles {
 public:
  static constexpr size_t kMaxFileBytes = 64u << 20;

  struct File {
    std::string path;
    std::string contentType;
  };

  explicit StaticFiles(std::string root) : root_(std::move(root)) {}

  // The file for a decoded URL path, or none (404).
  std::optional<File> resolve(const std::string& urlPath) const;
  // The content type of a file name's extension, or "" when it has none in the table.
  static std::string contentTypeFor(const std::string& fileName);

 private:
  std::optional<File> inside(const std::string& candidate) const;
  std::string root_;
};

}  // namespace asx

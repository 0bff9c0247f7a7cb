/*
 * Maps a decoded URL path to a file below the root in two stages. safeSegments() refuses bad paths
 * by their text alone; inside() then resolves symbolic links and judges the real path, its size
 * and its type. resolve() joins them and tries default documents for folders. Each result goes
 * through inside(), and a new way to find files must do so too.
 */
#include "webconsole/host/StaticFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>

namespace asx {

namespace {

const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> m = {
      {".html", "text/html"},      {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"},  {".mjs", "text/javascript"},    {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},        {".xml", "text/xml"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},          {".ico", "image/x-icon"},
      {".webp", "image/webp"},     {".bmp", "image/bmp"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"}, {".pdf", "application/pdf"},
  };
  return m;
}

bool safeSegments(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  // A NUL would end the path early at c_str(), so the file opened would differ from the one
  // checked.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  // The bound is inclusive so that an empty last segment is seen: "/docs/" gives "docs" and "",
  // while "/a//b" fails at its middle one.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    // An empty last segment is a folder ("/" or "/docs/").
    if (seg.empty() && end != path.size()) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Gives the absolute path with links resolved; a name that does not exist fails here, so it ends
// as not found.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string StaticFiles::contentTypeFor(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = fileName.substr(dot);
  // The table's keys are lower case, so "LOGO.PNG" is found as ".png".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = contentTypes().find(ext);
  return it == contentTypes().end() ? "" : it->second;
}

std::optional<StaticFiles::File> StaticFiles::inside(const std::string& candidate) const {
  const auto root = realPath(root_);
  const auto real = realPath(candidate);
  if (!root || !real) return std::nullopt;
  // The slash test is what makes the prefix a folder: with root "/srv/www", the path
  // "/srv/www2/a.css" shares the prefix but has "2" where "/" must follow.
  if (real->size() <= root->size() || real->compare(0, root->size(), *root) != 0 || (*real)[root->size()] != '/')
    return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  // Taken from the resolved name, so a link is typed by its target's extension and not by its own.
  const std::string type = contentTypeFor(*real);
  if (type.empty()) return std::nullopt;
  return File{*real, type};
}

std::optional<StaticFiles::File> StaticFiles::resolve(const std::string& urlPath) const {
  if (!safeSegments(urlPath)) return std::nullopt;
  const std::string candidate = root_ + urlPath;
  struct stat st {};
  // stat() follows links, so the folder may lie outside the root; inside() still decides about
  // each document.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string folder = candidate.back() == '/' ? candidate : candidate + "/";
    for (const char* doc : {"default.htm", "default.html", "index.htm", "index.html"}) {
      // A document that is missing or refused lets the next name have its turn; a folder without
      // one gives nothing, not a listing.
      if (auto f = inside(folder + doc)) return f;
    }
    return std::nullopt;
  }
  return inside(candidate);
}

}  // namespace asx

#include "webconsole/host/UrlRewrites.h"

namespace asx {

std::string UrlRewrites::apply(const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  const std::string_view rest = std::string_view(path).substr(1);
  // Every pattern is "^" and a literal, so a prefix test is the whole match;
  // after a match the path is "/", which no later pattern matches.
  for (std::string_view p : kPatterns) {
    if (rest.substr(0, p.size()) == p) return "/";
  }
  return path;
}

}  // namespace asx

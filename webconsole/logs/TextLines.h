#pragma once
// Text split into lines as a log reader sees them: a line ends at "\n",
// "\r\n" or a lone "\r"; a last line without its end counts as a line; the
// end itself is not part of the line.
#include <string>
#include <string_view>
#include <vector>

namespace asx::webconsole {

class TextLines {
 public:
  // Appends the lines of text to out. When skipLeadingLf, a "\n" at the very
  // start is the end of a "\r" that a previous part of the same file ended
  // with, and is dropped. Returns whether text ends with "\r".
  static bool split(std::string_view text, std::vector<std::string>& out, bool skipLeadingLf = false);
};

}  // namespace asx::webconsole

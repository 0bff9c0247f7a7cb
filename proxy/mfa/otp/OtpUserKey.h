#pragma once
// The key under which the one-time codes of one user are tracked across
// requests (used TOTP codes, the HOTP counter lock). The caller builds it from
// the canonical user it verified (the directory entry's DN, or the account
// store's user name), never from what the client typed. Keys compare after
// Unicode NFKC and without regard to letter case (Unicode case folding, as
// the account store and the directory match names) and surrounding white
// space, so that the spellings of one user share their state.
#include <string>
#include <string_view>

namespace asx {

class OtpUserKey {
 public:
  // Throws ArgumentError ("user") for a text that is empty or only white
  // space: codes of unknown users must not share one entry.
  explicit OtpUserKey(std::string_view canonicalUser);

  const std::string& text() const { return key_; }
  bool operator==(const OtpUserKey&) const = default;

 private:
  std::string key_;
};

}  // namespace asx

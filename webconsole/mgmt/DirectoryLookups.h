#pragma once
// Directory objects for the sign-in's user lookups, each with a connection
// of its own: sign-ins at once then do not queue behind one another's
// request on the console's one shared connection (nor behind a listing of
// every user there). One is made when every other is busy, up to a bound;
// idle ones are kept for the next sign-in. With every one busy, the lookup
// goes to the shared directory as it did before.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webconsole/directory/UM.h"

namespace asx::webconsole {

class DirectoryLookups {
 public:
  // Makes a directory object that connects on its first request.
  using Factory = std::function<std::shared_ptr<UM>()>;

  DirectoryLookups(Factory make, size_t max) : make_(std::move(make)), max_(max) {}

  // shared.hasUser(name), asked of an idle object of the pool; the shared
  // directory's state (connected, last error) then shows that request's, as
  // when it asks itself. A failure is thrown as the directory threw it.
  bool hasUser(const std::string& name, UM& shared);

  // Objects made so far (never more than max).
  size_t made() const;

 private:
  // An idle object, a new one, or none when max are busy.
  std::shared_ptr<UM> take();
  void giveBack(std::shared_ptr<UM> um);

  const Factory make_;
  const size_t max_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<UM>> idle_;
  size_t made_ = 0;
};

}  // namespace asx::webconsole

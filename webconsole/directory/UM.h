#pragma once
// The console's access to the organisation's directory: users and groups with
// their account-management data, and the three writes back. One object serves
// every request thread at once; its state (connected, last error) feeds the
// status display and is guarded here.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webconsole/directory/UMGroup.h"
#include "webconsole/directory/UMUser.h"

namespace asx::webconsole {

class UM {
 public:
  virtual ~UM() = default;

  // The first connection; throws its failure (LDAPError for a failed bind).
  virtual void connect() = 0;
  virtual std::vector<UMUser> getUsers() = 0;
  // The users of getUsers() handed to onUser one at a time, in the
  // directory's order, so that a caller works on each while the rest
  // arrive. start() runs before the first user of each attempt: a listing
  // sent again after a failure on the way starts over. Both may run on
  // another thread than the caller's, one call at a time, all before this
  // returns; neither may call into this object. Throws as getUsers() does,
  // or what start or onUser threw. This one lists getUsers().
  virtual void forEachUser(const std::function<void()>& start, const std::function<void(UMUser&&)>& onUser);
  // Whether getUsers() would hold a user whose name, lower-cased, is name
  // lower-cased. A directory may answer it without listing every user.
  virtual bool hasUser(const std::string& name);
  virtual std::vector<UMGroup> getGroups() = 0;
  // Write the user's ama / the group's amca where the configuration keeps
  // them; a failure is logged and thrown.
  virtual void updateUserAMA(const UMUser& user) = 0;
  virtual void updateGroupAMCA(const UMGroup& group) = 0;
  // Replaces the group's member list; false (logged) when the directory refused.
  virtual bool updateGroup(UMGroup& group) = 0;

  bool connected() const;
  std::string lastError() const;
  void setState(bool connected, const std::string& lastError);
  // After a failure another part of the console caught: not connected.
  void markFailed(const std::string& lastError) { setState(false, lastError); }
  void setLastError(const std::string& lastError);

 private:
  mutable std::mutex stateLock_;
  bool connected_ = false;
  std::string lastError_;
};

}  // namespace asx::webconsole

#pragma once
// The text-file storage of a configuration tree ("conf/asxprofiles.conf").
#include <string>

#include "common/config/DataProvider.h"

namespace asx {

class DataProviderTextFile : public DataProvider {
 public:
  // When the file does not exist it is created empty (mode 0600) with
  // createWhenMissing, otherwise this fails with "File '<path>' does not exist!".
  DataProviderTextFile(std::string path, bool createWhenMissing);

  const std::string& separator() const override { return separator_; }
  // Text trees are written whole (WebMgmtLogicConfig); nothing to do here.
  void update(DataNode&, bool) override {}
  const std::string& path() const { return path_; }

 private:
  std::string separator_ = "\\";
  std::string path_;
};

}  // namespace asx

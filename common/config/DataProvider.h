#pragma once
// The storage behind a configuration tree.
#include <string>

namespace asx {

class DataNode;

class DataProvider {
 public:
  virtual ~DataProvider() = default;
  // Separator of node names in paths.
  virtual const std::string& separator() const = 0;
  // Writes the changed parts of tree back to an in-place storage. Storages
  // that are always rewritten whole do nothing here.
  virtual void update(DataNode& tree, bool recursive) = 0;
};

}  // namespace asx

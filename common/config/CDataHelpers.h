#pragma once
// Completing a configuration tree from a default tree.
#include "common/config/DataNode.h"

namespace asx {

class CDataHelpers {
 public:
  // Merges the default node into node, recursively:
  // - every default entry missing from node is appended (state 2) unless its
  //   flags have bit 0 or 1; an entry that differs only in letter case is
  //   replaced by one in the default's case (the old one goes to state 3);
  // - every default child is merged into node's child of that name (a child
  //   differing only in letter case is renamed), or into a new child unless
  //   the default child's flags have bit 0 or 1;
  // - with wildcard, a default child whose name ends in "*" is merged into
  //   every child whose name starts with the rest ("ASXProfile *", "*") and
  //   creates no node.
  static void ConfigAssignDefaultValues(DataNode& node, const DataNode& defaults, bool wildcard);
};

}  // namespace asx

#pragma once
// One line of the analytics file: typed values by column key. Setting a key
// adds or replaces its value; setting none removes it.
#include <map>
#include <optional>
#include <string>

#include "webconsole/reports/ParseHelper.h"

namespace asx::webconsole {

class VarsEntry {
 public:
  void set(const std::string& key, std::optional<AnalyticsValue> value) {
    if (value) values_.insert_or_assign(key, std::move(*value));
    else values_.erase(key);
  }
  const AnalyticsValue* find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, AnalyticsValue> values_;
};

}  // namespace asx::webconsole

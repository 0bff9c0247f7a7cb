#include "webconsole/directory/UMUser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asx::webconsole {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Keys made once order users as Compare does, for DNs that the collation and
// the bytes order differently.
TEST(UMUserComparer, SortKeysOrderAsCompareDoes) {
  const std::vector<std::string> dns = {
      "", "uid=a", "uid=A", "uid=b", "uid=\xc3\xa9mile", "uid=emile", "uid=Emile", "uid=\xc3\x89mile",
      "uid=user10", "uid=user9", "uid=user09", "uid=z\xc3\xb6" "e", "uid=zoe", "uid=zoey", "uid=\xc3\xa6sir",
      "uid=aesir", "uid=a b", "uid=a-b", "uid=ab", "uid=\xe4\xb8\xad", "uid=\xf0\x9f\x98\x80",
      "uid=bad\xc3", "uid=bad\xff", "uid=bad\xef\xbf\xbd", "uid=x\\,y", "uid=x,ou=y", "uid=x\x01y", "uid=xy",
  };
  std::vector<std::string> keys;
  for (const auto& dn : dns) {
    std::string key = "prefix";  // appended to what is there
    UMUserComparer::appendSortKey(dn, key);
    ASSERT_EQ(key.compare(0, 6, "prefix"), 0);
    keys.push_back(key.substr(6));
  }
  for (size_t i = 0; i < dns.size(); ++i) {
    for (size_t j = 0; j < dns.size(); ++j) {
      UMUser a("VAM"), b("VAM");
      a.dn = dns[i];
      b.dn = dns[j];
      const int byKeys = keys[i] != keys[j] ? sign(keys[i].compare(keys[j])) : sign(dns[i].compare(dns[j]));
      EXPECT_EQ(byKeys, UMUserComparer::Compare(a, b)) << "'" << dns[i] << "' against '" << dns[j] << "'";
    }
  }
  // Not the order of the bytes: accented letters sort beside their base letters.
  EXPECT_LT(keys[5], keys[4]);
  EXPECT_LT(keys[4], keys[8]);
}

}  // namespace
}  // namespace asx::webconsole

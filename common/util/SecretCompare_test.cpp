#include "common/util/SecretCompare.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace asx {
namespace {

TEST(SecretCompare, SameSecret) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Passw0rd!", "Passw0rd!", true}, {"", "", true},          {"Passw0rd!", "Passw0rd", false},
      {"Passw0rd!", "passw0rd!", false}, {"a", "", false},        {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(SecretCompare, KeyedDigestIsStableInTheProcessAndKeyed) {
  const std::string d = processKeyedDigest("Passw0rd!");
  EXPECT_EQ(d.size(), 32u);
  EXPECT_TRUE(sameDigest(d, processKeyedDigest("Passw0rd!")));
  EXPECT_FALSE(sameDigest(d, processKeyedDigest("Passw0rd?")));
  EXPECT_FALSE(sameDigest(d, d.substr(1)));
  // Not a plain hash: the process's key is in it.
  unsigned char plain[32];
  unsigned int n = 0;
  ASSERT_TRUE(EVP_Digest("Passw0rd!", 9, plain, &n, EVP_sha256(), nullptr));
  EXPECT_NE(d, std::string(reinterpret_cast<char*>(plain), n));
}

}  // namespace
}  // namespace asx

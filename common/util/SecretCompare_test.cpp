#include "common/util/SecretCompare.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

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

// The digest is HMAC-SHA-256 under one key for the whole process, whichever
// thread asks and however often.
TEST(SecretCompare, KeyedDigestIsTheSameHmacInEveryThread) {
  const std::string mine = processKeyedDigest("Passw0rd!");
  const std::string empty = processKeyedDigest("");
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_FALSE(sameDigest(mine, empty));
  std::vector<int> wrong(6, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wrong.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 300; ++n) {
        const std::string secret = n % 3 == 0 ? "" : n % 3 == 1 ? "Passw0rd!" : std::string(1000, 'x') + std::to_string(n);
        const std::string d = processKeyedDigest(secret);
        if (n % 3 == 0 && d != empty) ++wrong[i];
        if (n % 3 == 1 && d != mine) ++wrong[i];
        if (n % 3 == 2 && (d == mine || d.size() != 32)) ++wrong[i];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace asx

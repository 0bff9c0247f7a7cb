#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"

#include <gtest/gtest.h>

#include "common/config/ConfigHelper.h"
#include "common/util/DateTime.h"

namespace asx {
namespace {

using R = SessionTokenEngine::VALIDATE_RESPONSE;
using Bytes = std::vector<uint8_t>;
constexpr int64_t kSecond = DateTime::kTicksPerSecond;

struct SessionTokenEngineTest : ::testing::Test {
  std::shared_ptr<AesEncryptionService> key = std::make_shared<AesEncryptionService>();
  int64_t now = DateTime::fromParts(2026, 3, 1, 12, 0, 0, 1234, DateTime::Kind::Utc).ticks();
  SessionTokenEngine engine{key, 3600, [this] { return now; }};
};

TEST_F(SessionTokenEngineTest, TokenTextIsUserWorkstationAndTicks) {
  const std::string token = engine.getSessionToken("user1", "WS1");
  EXPECT_EQ(key->DecryptString(token), "user1:WS1:" + std::to_string(now));
  EXPECT_NE(engine.getSessionToken("user1", "WS1"), token);  // same tick, new IV
}

TEST_F(SessionTokenEngineTest, CheckOutcomes) {
  const int64_t issued = now;
  const std::string token = engine.getSessionToken("user1", "WS1");
  struct Case {
    const char* name;
    std::string user, workstation;
    int64_t at;
    R want;
  } cases[] = {
      {"fresh", "user1", "WS1", issued, R::SUCCESS},
      {"user differs in case", "User1", "WS1", issued, R::FAILED_USER},
      {"workstation differs in case", "user1", "ws1", issued, R::FAILED_WKST},
      {"other user", "user2", "WS1", issued, R::FAILED_USER},
      {"ttl - 1 s old", "user1", "WS1", issued + 3599 * kSecond, R::SUCCESS},
      {"just under ttl", "user1", "WS1", issued + 3600 * kSecond - 1, R::SUCCESS},
      {"exactly ttl old", "user1", "WS1", issued + 3600 * kSecond, R::EXPIRED},
      {"long expired", "user1", "WS1", issued + 86400 * kSecond, R::EXPIRED},
      {"expired but other user", "user2", "WS1", issued + 86400 * kSecond, R::FAILED_USER},
      {"issued in the future", "user1", "WS1", issued - 7200 * kSecond, R::SUCCESS},
  };
  for (const auto& c : cases) {
    now = c.at;
    EXPECT_EQ(engine.validateSessionToken(c.user, c.workstation, token), c.want) << c.name;
  }
}

TEST_F(SessionTokenEngineTest, DamagedOrForeignTokensFailCrypt) {
  const std::string token = engine.getSessionToken("user1", "WS1");
  const Bytes raw = ConfigHelper::fromBase64(token);
  for (size_t i = 0; i < raw.size(); ++i) {
    Bytes changed = raw;
    changed[i] ^= 0x80;
    EXPECT_EQ(engine.validateSessionToken("user1", "WS1", ConfigHelper::toBase64(changed)), R::FAILED_CRYPT) << i;
  }
  SessionTokenEngine other(std::make_shared<AesEncryptionService>(), 3600, [this] { return now; });
  for (const std::string& bad : {std::string(), std::string("not base64"), ConfigHelper::toBase64(Bytes(31, 0)),
                                 ConfigHelper::toBase64(Bytes(64, 0)), token.substr(0, token.size() - 4)})
    EXPECT_EQ(engine.validateSessionToken("user1", "WS1", bad), R::FAILED_CRYPT) << bad;
  EXPECT_EQ(other.validateSessionToken("user1", "WS1", token), R::FAILED_CRYPT);
}

TEST_F(SessionTokenEngineTest, TokenTextShapes) {
  const std::string beyond = std::to_string(DateTime::kMaxTicks + 1);
  struct Case {
    std::string text;
    R want;
  } cases[] = {
      {"user1:WS1:" + std::to_string(now), R::SUCCESS},
      {"user1:WS1:abc", R::FAILED_CRYPT},
      {"user1:WS1:", R::FAILED_CRYPT},
      {"user1:WS1:-5", R::FAILED_CRYPT},
      {"user1:WS1:12x", R::FAILED_CRYPT},
      {"user1:WS1:" + beyond, R::FAILED_CRYPT},
      {"user1:WS1:99999999999999999999", R::FAILED_CRYPT},
      {"user1:WS1:0", R::EXPIRED},
      {"user1:WS1", R::FAILED_INVALID},
      {"user1:WS1:1:2", R::FAILED_INVALID},
      {"", R::FAILED_INVALID},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine.validateSessionToken("user1", "WS1", key->EncryptString(c.text)), c.want) << c.text;
}

TEST_F(SessionTokenEngineTest, WorkstationWithColonNeverValidates) {
  const std::string token = engine.getSessionToken("user1", "fe80::1");
  EXPECT_EQ(engine.validateSessionToken("user1", "fe80::1", token), R::FAILED_INVALID);
}

TEST_F(SessionTokenEngineTest, TokensSurviveAReimportedKey) {
  const std::string token = engine.getSessionToken("user1", "WS1");
  SessionTokenEngine restarted(std::make_shared<AesEncryptionService>(key->ExportKey()), 60, [this] { return now; });
  EXPECT_EQ(restarted.validateSessionToken("user1", "WS1", token), R::SUCCESS);
  EXPECT_EQ(restarted.ttl(), 60u);
}

TEST(SessionTokenEngineNames, ResultNames) {
  const std::pair<R, const char*> names[] = {{R::SUCCESS, "SUCCESS"},
                                             {R::EXPIRED, "EXPIRED"},
                                             {R::FAILED, "FAILED"},
                                             {R::FAILED_CRYPT, "FAILED_CRYPT"},
                                             {R::FAILED_INVALID, "FAILED_INVALID"},
                                             {R::FAILED_USER, "FAILED_USER"},
                                             {R::FAILED_WKST, "FAILED_WKST"}};
  for (const auto& [r, n] : names) EXPECT_STREQ(SessionTokenEngine::toString(r), n);
  EXPECT_EQ(static_cast<int>(R::FAILED_WKST), 6);
}

}  // namespace
}  // namespace asx

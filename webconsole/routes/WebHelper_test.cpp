/*
 * Checks the bare error answer and both word mappings, with one table of values run through the
 * two functions.
 */
#include "webconsole/routes/WebHelper.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(WebHelperTest, SetAndLogErrorBuildsABareAnswer) {
  LogDispatcher log;
  const auto r = WebHelper::setAndLogError(log, webapi::RESULT::SESSIONID, "Invalid sessionID!");
  EXPECT_EQ(r.result, "SESSIONID");
  EXPECT_EQ(r.errorMessage, "Invalid sessionID!");
}

TEST(WebHelperTest, PictureWordsOfOptions) {
  struct Case {
    std::optional<std::string> value;
    const char* option;
    const char* asp;
  };
  // Unset and empty are separate rows because they differ for the first mapping: CLOCK against
  // HYPHEN. "2" and the long number show that unlisted values fall through to CLOCK.
  const Case cases[] = {
      {std::nullopt, "CLOCK", "HYPHEN"}, {"", "HYPHEN", "HYPHEN"},  {"0", "HYPHEN", "UNLOCK"},
      {"1", "OPTION", "LOCK"},           {"3", "FORCE", "HYPHEN"},  {"2", "CLOCK", "HYPHEN"},
      {"1767225600", "CLOCK", "HYPHEN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebHelper::getNameForConfigOption(c.value), c.option) << c.value.value_or("(none)");
    EXPECT_EQ(WebHelper::getNameForConfigOptionASP(c.value), c.asp) << c.value.value_or("(none)");
  }
}

}  // namespace
}  // namespace asx

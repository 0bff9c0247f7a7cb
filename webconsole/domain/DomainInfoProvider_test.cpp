/*
 * Pins the three conversions of DomainInfoProvider with tables of inputs and expected results,
 * without needing a domain. The tables matter for their edge rows: they set what counts as a
 * component, a number or a time, and whether bad input comes back empty, unchanged or as none.
 */
#include "webconsole/domain/DomainInfoProvider.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

using D = DomainInfoProvider;

TEST(DomainInfoProvider, DnToFqdn) {
  // Component names match in any letter case while the value keeps its own, so " dc=Sub " gives
  // "Sub". Blanks around a component are dropped, and "DCX" is a different name, not DC with a
  // longer value.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"DC=example,DC=com", "example.com"},
      {"DC=example, DC=com", "example.com"},
      {"CN=Users,DC=corp,DC=local", "corp.local"},
      {"cn=x, dc=Sub ,Dc=corp,  dC=local ", "Sub.corp.local"},
      {"CN=Users,OU=People", ""},
      {"DCX=a,DC=b", "b"},
      {"DC = a,DC=b", "b"},  // "DC" must be followed by "=" at once
  };
  for (const auto& [dn, fqdn] : cases) EXPECT_EQ(D::ConvertDnToFqdn(dn), fqdn) << dn.value_or("<none>");
}

TEST(DomainInfoProvider, FunctionalityLevelNames) {
  // 8 and 9 lie between named levels but have no name, so a simple upper bound could not decide.
  // The whole text must be a number: "7a" is not read as 7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "Windows 2000"},
      {"1", "Windows Server 2003 Interim"},
      {"2", "Windows Server 2003"},
      {"3", "Windows Server 2008"},
      {"4", "Windows Server 2008 R2"},
      {"5", "Windows Server 2012"},
      {"6", "Windows Server 2012 R2"},
      {"7", "Windows Server 2016"},
      {"8", "Unknown (8)"},
      {"9", "Unknown (9)"},
      {"10", "Windows Server 2019"},
      {"11", "Windows Server 2022"},
      {"-1", "Unknown (-1)"},
      {"12", "Unknown (12)"},
      {"seven", "seven"},
      {"7a", "7a"},
      {"", ""},
      {"99999999999999999999", "99999999999999999999"},  // too large for an integer: returned unchanged
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(D::ConvertFunctionalityLevel(level), name) << level;
  EXPECT_EQ(D::ConvertFunctionalityLevel(std::nullopt), std::nullopt);
}

TEST(DomainInfoProvider, LdapTimes) {
  const auto noon = DateTime::fromParts(2025, 1, 1, 12, 0, 0, 0, DateTime::Kind::Utc);
  const auto t = D::ParseLdapTime("20250101120000.0Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, noon);
  EXPECT_EQ(t->kind(), DateTime::Kind::Utc);
  EXPECT_EQ(D::ParseLdapTime("20250101120000"), noon);
  // 2024 is a leap year, so 29 February must be accepted here while 30 February below is refused.
  EXPECT_EQ(D::ParseLdapTime("20240229235959Z")->toIso8601(), "2024-02-29T23:59:59Z");
  // "2025010112000" is one character short. The last two texts are long enough but carry signs or
  // a blank where digits belong: the hour of "20250101 20000Z" is " 2", which a lenient number
  // parser would accept.
  const std::vector<std::optional<std::string>> none = {
      std::nullopt, "", "2025", "2025010112000", "2025O101120000Z", "20250230120000Z",
      "20251301120000Z", "20250101250000Z", "2025-1-1 12:00Z", "20250101 20000Z"};
  for (const auto& text : none) EXPECT_EQ(D::ParseLdapTime(text), std::nullopt) << text.value_or("<none>");
}

}  // namespace
}  // namespace asx

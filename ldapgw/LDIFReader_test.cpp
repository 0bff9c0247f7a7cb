/*
 * Covers the reader at two levels. The LDIFReader tests pass strings straight to parse and compare
 * the records or the error text. The ImportLDIF tests write temporary files and load them into an
 * LDAPTree through importLDIF, looking at the keys, the log messages and what remains after a
 * fault. The fixture gives each of those tests a fresh tree, directory and log, but within one
 * test the imports add up in the same tree.
 */
#include "ldapgw/LDIFReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/util/Error.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPTree.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::HasSubstr;
using A = LDIFRecord::Attributes;

// A std::string, so that the expected values below can be built with +.
const std::string kMarker = kBinaryValueMarker;

// Leaves out the line field of LDIFRecord, so the table below does not check line numbers.
struct Expected {
  std::string dn;
  A attributes;
};

// In the folding case only the first space of a continuation goes: "one" followed by "  two" gives
// "one two", and the two Base64 pieces are joined before they are checked. The byte order mark is
// a separate literal because a "d" directly after \xBF would be read as another hex digit.
TEST(LDIFReader, ReadsRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> records;
  } cases[] = {
      {"plain", "dn: uid=a,o=lgw\ncn: Alice\nuserPassword: pw\n",
       {{"uid=a,o=lgw", A{{"cn", {"Alice"}}, {"userPassword", {"pw"}}}}}},
      {"lines before the first dn", "version: 1\ncn: lost\n\ndn: uid=a,o=lgw\ncn: A\n",
       {{"uid=a,o=lgw", A{{"cn", {"A"}}}}}},
      {"two values, in order", "dn: uid=a,o=lgw\nmail: a@x\ncn: A\nmail: b@x\n",
       {{"uid=a,o=lgw", A{{"mail", {"a@x", "b@x"}}, {"cn", {"A"}}}}}},
      {"names kept as written", "dn: uid=a,o=lgw\nuserpassword: x\nUserPassword: y\n",
       {{"uid=a,o=lgw", A{{"userpassword", {"x"}}, {"UserPassword", {"y"}}}}}},
      {"dn and changetype in any case", "DN: uid=a,o=lgw\nChangeType: add\ncn: A\n",
       {{"uid=a,o=lgw", A{{"cn", {"A"}}}}}},
      {"changetype elsewhere is an attribute", "dn: uid=a,o=lgw\ncn: A\nchangetype: add\n",
       {{"uid=a,o=lgw", A{{"cn", {"A"}}, {"changetype", {"add"}}}}}},
      {"comment between dn and changetype", "dn: uid=a,o=lgw\n# why\nchangetype: modify\n",
       {{"uid=a,o=lgw", A{}}}},
      {"Base64 value kept marked", "dn: uid=a,o=lgw\ncn:: Sm9zw6k=\nbin::bGluZTEKbGluZTIA/w==  \n",
       {{"uid=a,o=lgw", A{{"cn", {kMarker + "Sm9zw6k="}}, {"bin", {kMarker + "bGluZTEKbGluZTIA/w=="}}}}}},
      {"Base64 DN decoded", "dn:: dWlkPUpvc8OpLG89bGd3\ncn: J\n", {{"uid=Jos\xC3\xA9,o=lgw", A{{"cn", {"J"}}}}}},
      {"continuation lines", "dn: uid=a,\n o=lgw\ndescription: one\n  two\ncn:: Sm9z\n w6k=\n",
       {{"uid=a,o=lgw", A{{"description", {"one two"}}, {"cn", {kMarker + "Sm9zw6k="}}}}}},
      {"comment lines, folded ones too", "# head\ndn: uid=a,o=lgw\n# cn: no\n#folded\n cn: no\ncn: yes\n",
       {{"uid=a,o=lgw", A{{"cn", {"yes"}}}}}},
      {"value right after the colon and after several spaces", "dn: uid=a,o=lgw\ncn:x\nsn:   y\n",
       {{"uid=a,o=lgw", A{{"cn", {"x"}}, {"sn", {"y"}}}}}},
      {"an empty line does not end the entry", "dn: uid=a,o=lgw\n\ncn: A\n",
       {{"uid=a,o=lgw", A{{"cn", {"A"}}}}}},
      {"line without colon, empty name", "dn: uid=a,o=lgw\nflag\n: nameless\n", {{"uid=a,o=lgw", A{{"flag", {""}}}}}},
      {"CR, LF and CR LF end lines, BOM skipped", "\xEF\xBB\xBF" "dn: uid=a,o=lgw\r\ncn: A\rsn: B\nmail: m",
       {{"uid=a,o=lgw", A{{"cn", {"A"}}, {"sn", {"B"}}, {"mail", {"m"}}}}}},
      {"plain value that looks marked", "dn: uid=a,o=lgw\ncn: %B%B%B%x\n",
       {{"uid=a,o=lgw", A{{"cn", {kMarker + "JUIlQiVCJXg="}}}}}},
      {"records in file order", "dn: uid=b,o=lgw\ncn: B\n\ndn: uid=a,o=lgw\ncn: A\n",
       {{"uid=b,o=lgw", A{{"cn", {"B"}}}}, {"uid=a,o=lgw", A{{"cn", {"A"}}}}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LDIFReader::parse(c.text);
    // An ASSERT, since a differing count would let the loop below index past the end of the
    // expected records.
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].dn, c.records[i].dn);
      EXPECT_EQ(got[i].attributes, c.records[i].attributes);
    }
  }
}

// The small limits are chosen so that one bound is hit at a time. "description: x" has 14 bytes
// and the continuation adds 30, giving 44 against 40. The two "d" lines have 33 bytes each, within
// the line limit, but together count 62 against 60 for the entry. The 201 "#" characters fail on
// file size before any line is looked at, so that message has no line number.
TEST(LDIFReader, RefusesMalformedInput) {
  LDIFReader::Limits small;
  small.maxLineBytes = 40;
  small.maxValuesPerEntry = 3;
  small.maxEntryBytes = 60;
  small.maxFileBytes = 200;
  struct Case {
    std::string text;
    std::string error;
    // Rows that name no limits run with the defaults, so their errors come from the syntax alone.
    LDIFReader::Limits limits = {};
  } cases[] = {
      {"dn: uid=a,o=lgw\ncn:: not base64!\n", "line 2: value is not valid Base64"},
      {"dn: uid=a,o=lgw\ncn:: Sm9zw6k\n", "line 2: value is not valid Base64"},
      {"dn:: !!\n", "line 1: DN is not valid Base64"},
      {"dn:\ncn: A\n", "line 1: empty DN"},
      {"dn:   \n", "line 1: empty DN"},
      {" continued\ndn: uid=a,o=lgw\n", "line 1: continuation line without a line to continue"},
      {"dn: uid=a,o=lgw\n\n cn: A\n", "line 3: continuation line without a line to continue"},
      {"dn: uid=a,o=lgw\njpegPhoto:< file:///etc/passwd\n", "line 2: URL values are not read"},
      {"dn: uid=a,o=lgw\ndescription: " + std::string(40, 'x') + "\n", "line 2: line longer than 40 bytes", small},
      {"dn: uid=a,o=lgw\ndescription: x\n " + std::string(30, 'x') + "\n", "line 2: line longer than 40 bytes",
       small},
      {"dn: uid=a,o=lgw\nv: 1\nv: 2\nv: 3\nv: 4\n", "line 5: more than 3 values in one entry", small},
      {"dn: uid=a,o=lgw\nd: " + std::string(30, 'x') + "\nd: " + std::string(30, 'y') + "\n",
       "line 3: entry larger than 60 bytes", small},
      {std::string(201, '#'), "more than 200 bytes", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      LDIFReader::parse(c.text, c.limits);
      // Reached only when parse returns normally; without it a row that raises no error would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// Keeps the tree, the log and the temporary directory together, so a test only has to write a file
// and import it.
class ImportLDIF : public ::testing::Test {
 protected:
  // The dispatcher receives ownership of the recorder; recorder_ is a plain pointer kept for
  // counting messages and must not be deleted here.
  ImportLDIF() { log_.addTarget(std::unique_ptr<Log>(recorder_ = new test::SharedRecorder)); }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    test::writeFile(path, text);
    return path;
  }
  // Keeps the order of entries(), so comparisons with it check the order of insertion as well as
  // the names.
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& e : tree_.entries()) k.push_back(e.first);
    return k;
  }

  test::TempDir dir_;
  LogDispatcher log_;
  test::SharedRecorder* recorder_ = nullptr;
  // Starts with a single entry under the key "__BASE__", which therefore heads each list of keys
  // below.
  LDAPTree tree_{{"o=lgw"}, "Pellarin"};
};

// The key keeps the spelling of the file, "uid=a, O=LGW", while getObject finds the same entry
// through "UID=A,o=lgw": lookup ignores case and blanks around commas, storage does not change
// them.
TEST_F(ImportLDIF, AddsEntriesAfterTheRootUnderTheirDNsAsWritten) {
  const std::string a = file("a.ldif", "dn: uid=a, O=LGW\ncn: A\n\ndn: uid=b,o=lgw\ncn: B\n");
  tree_.importLDIF(a, log_);
  EXPECT_EQ(keys(), (std::vector<std::string>{"__BASE__", "uid=a, O=LGW", "uid=b,o=lgw"}));
  // An ASSERT, because the next line dereferences the result.
  ASSERT_NE(tree_.getObject("UID=A,o=lgw"), nullptr);
  EXPECT_EQ(*tree_.getObject("UID=A,o=lgw"), (LDAPTree::Entry{{"cn", {"A"}}}));
  EXPECT_EQ(recorder_->count(7, "Importing LDIF " + a), 1u);
  // Counts the records of the file, without the root entry.
  EXPECT_EQ(recorder_->count(7, "Imported 2 objects."), 1u);
}

// The rows run against one tree and build on each other. The first adds uid=c and then meets uid=a
// from the import before the loop; the second adds uid=d and then meets it again; the third
// collides with the root's own key in another case. The last fails while the file is still being
// parsed, so uid=e is not added although its "dn" line comes before the fault.
TEST_F(ImportLDIF, FaultsNameTheFileAndKeepWhatCameBefore) {
  tree_.importLDIF(file("a.ldif", "dn: uid=a,o=lgw\ncn: A\n"), log_);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // Equal by DN comparison: other case, blanks around the comma.
      {"dn: uid=c,o=lgw\n\ndn: UID=A , o=lgw\ncn: again\n", "Duplicate DN 'UID=A , o=lgw' in "},
      {"dn: uid=d,o=lgw\ndn: uid=d,o=lgw\n", "Duplicate DN 'uid=d,o=lgw' in "},
      {"dn: __base__\n", "Duplicate DN '__base__'"},
      {"dn: uid=e,o=lgw\ncn:: %%%\n", "b.ldif: line 2: value is not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = file("b.ldif", c.text);
    try {
      tree_.importLDIF(path, log_);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // Messages of the reader carry only a line number, so the path has to be added by the
      // import.
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
  }
  // The entries before each duplicate stay; the malformed file added nothing.
  EXPECT_EQ(keys(), (std::vector<std::string>{"__BASE__", "uid=a,o=lgw", "uid=c,o=lgw", "uid=d,o=lgw"}));
  EXPECT_EQ(tree_.getObject("uid=a,o=lgw")->size(), 1u);

  try {
    // The name is only turned into a path and nothing is written there, so opening it must fail.
    tree_.importLDIF(dir_.file("missing.ldif"), log_);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot read " + dir_.file("missing.ldif")));
  }
}

// The bound holds for the tree across imports, not for one file: the first file uses up both
// places, and the second is refused although it has a single record.
TEST_F(ImportLDIF, BoundsTheEntriesOfTheTree) {
  LDIFReader::Limits limits;
  limits.maxEntries = 2;
  tree_.importLDIF(file("a.ldif", "dn: uid=a,o=lgw\ndn: uid=b,o=lgw\n"), log_, limits);
  try {
    tree_.importLDIF(file("b.ldif", "dn: uid=c,o=lgw\n"), log_, limits);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 2 entries"));
  }
  // Two imported entries plus the root, which the limit of 2 does not count; uid=c was not added.
  EXPECT_EQ(tree_.entries().size(), 3u);
}

}  // namespace
}  // namespace asx

/*
 * Tests loading a key-value text file into a fixed table of QELMAP_STRING2STRING rows with
 * QELMap_String2String_Load, and releasing it with QELMap_String2String_UnLoad. A local print hook
 * captures every message of the batch record, and LoaderMessages keeps only those numbered 0.
 * Before each load the fixture fills the table with "stale" rows, so the tests can see the loader
 * clear rows, mark the end of the stored entries with a null key, and clear the table on a refused
 * load. Each test writes its file into a fresh temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QEL/QELBatch.h"
#include "QEL/QELMap.h"

namespace {

struct Message {
  int nType;
  int nID;
  std::string sText;
  bool operator==(const Message&) const = default;
};

std::vector<Message> aPrinted;

// Formats each message into a 2048-byte buffer, so longer texts are cut, appends it in order to
// aPrinted, and always reports success.
int CapturePrint(QELBATCH_CONTROL*, int nType, int nID, const char* psFormat, ...) {
  char sText[2048];
  va_list args;
  va_start(args, psFormat);
  std::vsnprintf(sText, sizeof(sText), psFormat, args);
  va_end(args);
  aPrinted.push_back({nType, nID, sText});
  return 1;
}

// Only the loader's own lines (message number 0); the file wrapper's open
// and close lines carry number 1.
std::vector<Message> LoaderMessages() {
  std::vector<Message> a;
  for (const auto& m : aPrinted)
    if (m.nID == 0) a.push_back(m);
  return a;
}

class MapLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    char sTemplate[] = "/tmp/qel_mapload_XXXXXX";
    ASSERT_NE(mkdtemp(sTemplate), nullptr);
    sDir_ = sTemplate;
    aPrinted.clear();
    // Only print is set on the zeroed record, and CapturePrint ignores the record it is passed.
    oBatch_.print = CapturePrint;
  }
  void TearDown() override {
    // Unloads whatever the last load stored, so tests need not do it themselves; the rows vector
    // is still alive at this point.
    QELMap_String2String_UnLoad(aRows_.data());
    std::filesystem::remove_all(sDir_);
  }

  std::string Write(const std::string& sContent) {
    const std::string sPath = sDir_ + "/map.txt";
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }

  int Load(const std::string& sName, uint32_t nItems) {
    // A count of 0 still gets one row so that data() has a row to point at. Every row starts as
    // "stale", so a cleared row shows up as a null key.
    aRows_.assign(nItems == 0 ? 1 : nItems, QELMAP_STRING2STRING{"stale", "stale"});
    return QELMap_String2String_Load(sName.c_str(), "Customer Map File", &oBatch_, aRows_.data(), nItems);
  }

  std::string sDir_;
  QELBATCH_CONTROL oBatch_{};
  std::vector<QELMAP_STRING2STRING> aRows_;
};

TEST_F(MapLoadTest, LineRules) {
  const std::string sPath = Write(
      "# a comment=ignored\n"
      "\n"
      "KEY1=VALUE1\n"
      "KEY2 VALUE2\n"
      "KEY3 = VALUE3\n"
      "KEY4\tValue 4  \r\n"
      "   LEAD=x\n"
      "=\n"
      "  \t \n"
      "ONLY\n"
      "K5==v\n"
      "K6=  padded \xE9\n"
      "LAST=no line end");
  // The 13 lines give nine entries, stored in file order; the comment, the blank and
  // whitespace-only lines and the bare "=" give none.
  ASSERT_EQ(Load(sPath, 16), 1);
  // The key ends at the first space, tab or "=", and only that one separator is dropped, so "KEY3
  // = VALUE3" keeps "= VALUE3" and "K5==v" keeps "=v". Blanks before the key, blanks at the start
  // and end of the value and the CR of a CR LF ending are removed; for K6 the trailing non-ASCII
  // byte goes as well. A key on its own gets an empty value.
  const std::vector<std::pair<std::string, std::string>> aExpected = {
      {"KEY1", "VALUE1"}, {"KEY2", "VALUE2"}, {"KEY3", "= VALUE3"}, {"KEY4", "Value 4"},     {"LEAD", "x"},
      {"ONLY", ""},       {"K5", "=v"},       {"K6", "padded"},     {"LAST", "no line end"},
  };
  for (size_t i = 0; i < aExpected.size(); ++i) {
    ASSERT_NE(aRows_[i].psKey, nullptr) << i;
    EXPECT_EQ(aRows_[i].psKey, aExpected[i].first);
    EXPECT_EQ(aRows_[i].psValue, aExpected[i].second) << aExpected[i].first;
  }
  // The row after the last entry has a null key, which marks the end of the table.
  EXPECT_EQ(aRows_[aExpected.size()].psKey, nullptr);
  EXPECT_EQ(LoaderMessages(), (std::vector<Message>{{QELBATCH_PRINT_INFO, 0, "Total item(s) loaded into map=9"}}));

  const char* psValue = nullptr;
  // NOCASE finds "KEY3" through "key3"; EXACT does not read "?" as a wildcard, so "K?" matches
  // neither K5 nor K6.
  EXPECT_EQ(QELMap_String2String_Get(aRows_.data(), "key3", &psValue, QELMAP_MODE_NOCASE), 1);
  EXPECT_STREQ(psValue, "= VALUE3");
  EXPECT_EQ(QELMap_String2String_Get(aRows_.data(), "K?", &psValue, QELMAP_MODE_EXACT), 0);
}

TEST_F(MapLoadTest, HyphenListsTheEntries) {
  // A leading "-" asks for a listing after the total, and the name after it is the one opened.
  // Numbers have six digits and start at 1, and an entry with an empty value lists only its Key
  // line, as B shows.
  ASSERT_EQ(Load("-" + Write("A=1\nB\n"), 4), 1);
  EXPECT_EQ(LoaderMessages(), (std::vector<Message>{
                                  {QELBATCH_PRINT_INFO, 0, "Total item(s) loaded into map=2"},
                                  {QELBATCH_PRINT_INFO, 0, "---Listing items:"},
                                  {QELBATCH_PRINT_INFO, 0, "------000001: Key(A)"},
                                  {QELBATCH_PRINT_INFO, 0, "------000001: Value(1)"},
                                  {QELBATCH_PRINT_INFO, 0, "------000002: Key(B)"},
                              }));
  // The wrapper reported the file under the name after the hyphen.
  ASSERT_FALSE(aPrinted.empty());
  EXPECT_NE(aPrinted.front().sText.find(sDir_ + "/map.txt"), std::string::npos);
  EXPECT_EQ(aPrinted.front().sText.find("-" + sDir_), std::string::npos);
}

TEST_F(MapLoadTest, CapacityIsOneRowLessThanTheTable) {
  std::string sContent;
  for (int i = 0; i < 1023; ++i) sContent += "K" + std::to_string(i) + "=V" + std::to_string(i) + "\n";
  const std::string sPath = Write(sContent);
  // A table of 1024 rows takes 1023 entries, because the last row stays as the end marker.
  ASSERT_EQ(Load(sPath, 1024), 1);
  EXPECT_STREQ(aRows_[1022].psKey, "K1022");
  EXPECT_EQ(aRows_[1023].psKey, nullptr);
  // Releases this load before Load overwrites the rows for the next one.
  QELMap_String2String_UnLoad(aRows_.data());

  aPrinted.clear();
  // Comments and blank lines do not count, so the refused entry is the 1024th real one.
  const std::string sMore = Write(sContent + "# comments do not count\n\nK1023=V1023\n");
  // On overflow the load fails with an error that names the 1023 limit, and no total line is
  // printed.
  EXPECT_EQ(Load(sMore, 1024), 0);
  EXPECT_EQ(
      LoaderMessages(),
      (std::vector<Message>{{QELBATCH_PRINT_ERROR, 0, "You have exceeded the maximum allowable map items of 1023"}}));
  EXPECT_STREQ(aRows_[1022].psKey, "K1022");  // what was stored stays
  EXPECT_EQ(aRows_[1023].psKey, nullptr);
}

TEST_F(MapLoadTest, RefusedLoads) {
  const std::string sPath = Write("A=1\n");
  // A one-row table has no room for an entry, so the load is refused, yet its row is still
  // cleared.
  EXPECT_EQ(Load(sPath, 1), 0);
  EXPECT_EQ(aRows_[0].psKey, nullptr);  // cleared all the same
  // An empty name and a missing file also fail and clear the first row, and none of the three
  // prints a message numbered 0.
  EXPECT_EQ(Load("", 4), 0);
  EXPECT_EQ(aRows_[0].psKey, nullptr);
  EXPECT_EQ(Load(sDir_ + "/missing.txt", 4), 0);
  EXPECT_EQ(aRows_[0].psKey, nullptr);
  EXPECT_TRUE(LoaderMessages().empty());
}

TEST_F(MapLoadTest, OverlongLineIsCutAndItsRestIsNoEntry) {
  const std::string sValue(1100, 'v');
  // The 1100-character value makes the middle line longer than 1023 characters.
  ASSERT_EQ(Load(Write("A=1\nLONG=" + sValue + "=TAIL\nB=2\n"), 8), 1);
  const std::vector<std::string> aKeys = {"A", "LONG", "B"};
  for (size_t i = 0; i < aKeys.size(); ++i) {
    ASSERT_NE(aRows_[i].psKey, nullptr) << i;
    EXPECT_EQ(aRows_[i].psKey, aKeys[i]);
  }
  EXPECT_EQ(aRows_[3].psKey, nullptr);
  // The value is the line's first 1023 characters minus the five of "LONG=", which leaves 1018
  // 'v'. The rest, "=TAIL" included, is dropped rather than read as a fourth entry.
  EXPECT_EQ(std::string(aRows_[1].psValue), std::string(1023 - 5, 'v'));  // the line's first 1023 characters
  EXPECT_EQ(LoaderMessages(), (std::vector<Message>{{QELBATCH_PRINT_INFO, 0, "Total item(s) loaded into map=3"}}));
}

TEST_F(MapLoadTest, FileThatCannotBeReadLoadsNothing) {
  // A directory opens for reading but yields no lines: a read error, not
  // an empty map.
  EXPECT_EQ(Load(sDir_, 4), 0);
  // The failed read still leaves the first row cleared.
  EXPECT_EQ(aRows_[0].psKey, nullptr);
  EXPECT_EQ(LoaderMessages(), (std::vector<Message>{{QELBATCH_PRINT_ERROR, 0, "Error reading file: Is a directory"}}));
}

TEST_F(MapLoadTest, SilentWithoutBatchRecord) {
  const std::string sPath = Write("A=1\n");
  std::vector<QELMAP_STRING2STRING> aRows(3);
  testing::internal::CaptureStdout();
  // Without a record even the "-" listing prints nothing, neither through a record nor to standard
  // output.
  EXPECT_EQ(QELMap_String2String_Load(("-" + sPath).c_str(), "Map", nullptr, aRows.data(), 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(aRows[0].psValue, "1");
  // UnLoad returns 0 and sets both the key and the value of the loaded row to null.
  EXPECT_EQ(QELMap_String2String_UnLoad(aRows.data()), 0);
  EXPECT_EQ(aRows[0].psKey, nullptr);
  EXPECT_EQ(aRows[0].psValue, nullptr);
}

}  // namespace

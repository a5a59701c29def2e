/*
 * Tests the QELMap look-ups. Each scans a row array that ends in a null key and returns 1 for the
 * first row whose key matches in the chosen mode. The value goes through the out pointer only on a
 * hit.
 */
#include <gtest/gtest.h>

#include <string>

#include "QEL/QELMap.h"

namespace {

TEST(QELMap, LookUpModes) {
  // Row order decides: in filter mode "ABC" hits its own row before "A?C", and in no-case mode
  // "abc" hits "ABC" first.
  const QELMAP_STRING2STRING aTable[] = {{"ABC", "upper"}, {"A?C", "pattern"}, {"abc", "lower"}, {nullptr, nullptr}};
  const struct {
    const char* psKey;
    int nMode;
    const char* psValue;  // NULL: no row
  } aCases[] = {
      {"ABC", QELMAP_MODE_EXACT, "upper"},   {"abc", QELMAP_MODE_EXACT, "lower"},
      {"aBc", QELMAP_MODE_EXACT, nullptr},   {"aBc", QELMAP_MODE_NOCASE, "upper"},
      {"abc", QELMAP_MODE_NOCASE, "upper"},  {"AXC", QELMAP_MODE_FILTER, "pattern"},
      {"ABC", QELMAP_MODE_FILTER, "upper"},  {"axc", QELMAP_MODE_FILTER, nullptr},
      {"A?C", QELMAP_MODE_EXACT, "pattern"}, {"A?C", 1, "pattern"},  // unknown modes compare exactly
      {"", QELMAP_MODE_NOCASE, nullptr},
  };
  // psValue starts as a marker so a miss can be seen to leave it alone.
  for (const auto& c : aCases) {
    const char* psValue = "untouched";
    const int bFound = QELMap_String2String_Get(aTable, c.psKey, &psValue, c.nMode);
    EXPECT_EQ(bFound, c.psValue != nullptr) << c.psKey << " mode " << c.nMode;
    EXPECT_STREQ(psValue, c.psValue ? c.psValue : "untouched") << c.psKey << " mode " << c.nMode;
  }
}

TEST(QELMap, FilterModeRespectsCase) {
  const QELMAP_STRING2STRING aTable[] = {{"A?C", "hit"}, {nullptr, nullptr}};
  const char* psValue = nullptr;
  // Filter mode matches the key as a shell pattern with case kept, so "A?C" accepts "ABC" but not
  // "abc".
  EXPECT_EQ(QELMap_String2String_Get(aTable, "ABC", &psValue, QELMAP_MODE_FILTER), 1);
  EXPECT_EQ(QELMap_String2String_Get(aTable, "abc", &psValue, QELMAP_MODE_FILTER), 0);
  EXPECT_EQ(QELMap_Compare("abc", "ABC", QELMAP_MODE_NOCASE), 1);
  // A null string compares as no match.
  EXPECT_EQ(QELMap_Compare(nullptr, "ABC", QELMAP_MODE_NOCASE), 0);
}

TEST(QELMap, IntAndPointerTables) {
  int a = 0, b = 0;
  const QELMAP_STRING2PTR aPointers[] = {{"one", &a}, {"two", &b}, {nullptr, nullptr}};
  void* p = nullptr;
  EXPECT_EQ(QELMap_String2Ptr_Get(aPointers, "TWO", &p, QELMAP_MODE_NOCASE), 1);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(QELMap_String2Ptr_Get(aPointers, "three", &p, QELMAP_MODE_EXACT), 0);
  EXPECT_EQ(p, &b);

  const QELMAP_STRING2INT aNumbers[] = {{"A*", 1}, {"AB", 2}, {nullptr, 0}};
  uint64_t n = 99;
  EXPECT_EQ(QELMap_String2Int_Get(aNumbers, "AB", &n, QELMAP_MODE_FILTER), 1);
  EXPECT_EQ(n, 1u);  // the first matching row wins
  // A null out pointer still reports the hit.
  EXPECT_EQ(QELMap_String2Int_Get(aNumbers, "AB", nullptr, QELMAP_MODE_EXACT), 1);
  const QELMAP_STRING2INT aEmpty[] = {{nullptr, 0}};
  EXPECT_EQ(QELMap_String2Int_Get(aEmpty, "AB", &n, QELMAP_MODE_EXACT), 0);
  // A table holding only the end row, or a null table, finds nothing.
  EXPECT_EQ(QELMap_String2Int_Get(nullptr, "AB", &n, QELMAP_MODE_EXACT), 0);
}

}  // namespace

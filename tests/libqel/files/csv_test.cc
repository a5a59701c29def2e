// Splitting delimited lines: quoting, empty fields and the length bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QEL/QELCSV.h"

namespace {

// A nonzero nLength is passed on as the length bound; 0 stands for the line's size plus its
// terminating NUL.
struct SplitCase {
  const char* psLine;
  size_t nLength;  // 0: the whole line
  std::vector<std::string> aFields;
};

// Works on its own copy of the line with a NUL appended, giving the parser a writable buffer. Each
// field is read as a char* from column 0 of the array and copied into a string before term
// releases the array.
std::vector<std::string> Split(std::string sLine, size_t nLength) {
  sLine.push_back('\0');
  QELARRAY_CONTROL oArray;
  const size_t nFields = QELCSV_Parse(sLine.data(), nLength, ';', &oArray);
  std::vector<std::string> a;
  for (uint32_t n = 0; n < nFields; ++n) a.emplace_back(*static_cast<char**>(oArray.get(&oArray, n, 0)));
  oArray.term(&oArray);
  return a;
}

TEST(CSVParse, SplitsAsATable) {
  // With "abc;def" and length 5 only "abc;d" is seen, giving "abc" and "d". An empty line still
  // gives one empty field, and a trailing ";" gives an empty last field.
  const std::vector<SplitCase> aCases = {
      {"a;b;c", 0, {"a", "b", "c"}},
      {"a;;c", 0, {"a", "", "c"}},
      {"a;", 0, {"a", ""}},
      {"", 0, {""}},
      {"\"x;y\";z", 0, {"x;y", "z"}},
      // a later field is not protected: the pieces keep their outer quotes
      {"a;\"b;c\"", 0, {"a", "b", "c\""}},
      {"=\"001\"", 0, {"001"}},
      {"=\"001\";x", 0, {"001", "x"}},
      {"\"a\"\"b\";c", 0, {"a\"b", "c"}},
      // the doubled quote ends the quoted run, so the next ";" splits
      {"\"a\"\"b;c\";d", 0, {"a\"b", "c\"", "d"}},
      {"abc;def", 5, {"abc", "d"}},
      {"1.2.3.4;Invalid password", 0, {"1.2.3.4", "Invalid password"}},
  };
  for (const SplitCase& o : aCases) {
    const std::string sLine = o.psLine;
    // The +1 counts the appended NUL, so "a;b" is passed with length 4.
    const size_t nLength = o.nLength != 0 ? o.nLength : sLine.size() + 1;
    EXPECT_EQ(Split(sLine, nLength), o.aFields) << "line: " << sLine;
  }
}

// Length 0 gives no field and leaves the buffer untouched, but term is still called on the array.
TEST(CSVParse, ZeroLengthGivesNoField) {
  char s[] = "a;b";
  QELARRAY_CONTROL oArray;
  EXPECT_EQ(QELCSV_Parse(s, 0, ';', &oArray), 0u);
  EXPECT_STREQ(s, "a;b");
  oArray.term(&oArray);
}

// Fields are pointers into the caller's buffer, not copies: the second one starts at offset 3,
// just after the ";".
TEST(CSVParse, FieldsPointIntoTheLine) {
  char s[] = "ab;cd";
  QELARRAY_CONTROL oArray;
  ASSERT_EQ(QELCSV_Parse(s, sizeof(s), ';', &oArray), 2u);
  EXPECT_EQ(*static_cast<char**>(oArray.get(&oArray, 0, 0)), s);
  EXPECT_EQ(*static_cast<char**>(oArray.get(&oArray, 1, 0)), s + 3);
  oArray.term(&oArray);
}

}  // namespace

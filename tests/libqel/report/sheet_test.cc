/*
 * Builds workbooks through the QELSheet calls (create, add sheets, write cells, save, release) and
 * checks the saved file by reading it back with a Python xlrd script run through RunPython. The
 * script prints each sheet's name, row and column counts and, for small sheets, every cell as a
 * (type, value) pair, so a whole book is compared as one string. Other tests check refused sheet
 * names and cells, where the book's error message says why, failed saves, and a large book of
 * several sheets.
 */
#include "QEL/QELSheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "libqel/report/python_reader.h"

namespace {

// Prints every sheet as name, then each row as repr of its cell values.
constexpr const char* kDumpBook = R"(
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
for s in book.sheets():
    print("sheet", s.name, s.nrows, s.ncols)
    if s.nrows <= 20:
        for r in range(s.nrows):
            print([(c.ctype, c.value) for c in s.row(r)])
)";

}  // namespace

// A sheet's size comes from its highest written cell: Second has only (2,3), so the reader sees 3
// rows and 4 columns and fills the rest with empty cells (type 0). Text cells are type 1 and
// number cells type 2, read back as floats. The Latin-1 byte 0xFC is read back as ü.
TEST(QELSheet, RealReaderSeesTextAndNumberCells) {
  TempFolder t;
  QELSHEET_BOOK* b = QELSheet_CreateBook();
  ASSERT_NE(b, nullptr);
  QELSHEET_SHEET* s1 = QELSheet_AddSheet(b, "Report 1 7");
  QELSHEET_SHEET* s2 = QELSheet_AddSheet(b, "Second");
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(QELSheet_WriteText(s1, 0, 0, "Name"), 1);
  EXPECT_EQ(QELSheet_WriteText(s1, 0, 1, "Count"), 1);
  EXPECT_EQ(QELSheet_WriteText(s1, 1, 0, "Z\xfcrich"), 1);  // Latin-1 u umlaut
  EXPECT_EQ(QELSheet_WriteNumber(s1, 1, 1, -42), 1);
  EXPECT_EQ(QELSheet_WriteNumber(s2, 2, 3, 1234567.5), 1);
  ASSERT_EQ(QELSheet_Save(b, t.file("a.xls").c_str()), 1);
  QELSheet_ReleaseBook(b);
  const PythonResult r = RunPython(kDumpBook, t.file("a.xls"));
  ASSERT_EQ(r.nExit, 0) << r.sOutput;
  EXPECT_EQ(r.sOutput,
            "sheet Report 1 7 2 2\n"
            "[(1, 'Name'), (1, 'Count')]\n"
            "[(1, 'Zürich'), (2, -42.0)]\n"
            "sheet Second 3 4\n"
            "[(0, ''), (0, ''), (0, ''), (0, '')]\n"
            "[(0, ''), (0, ''), (0, ''), (0, '')]\n"
            "[(0, ''), (0, ''), (0, ''), (2, 1234567.5)]\n");
}

TEST(QELSheet, EmptyBookAndEmptySheetOpen) {
  TempFolder t;
  QELSHEET_BOOK* b = QELSheet_CreateBook();
  // A sheet with no cells opens as 0 rows and 0 columns.
  ASSERT_NE(QELSheet_AddSheet(b, "Empty"), nullptr);
  ASSERT_EQ(QELSheet_Save(b, t.file("e.xls").c_str()), 1);
  QELSheet_ReleaseBook(b);
  const PythonResult r = RunPython(kDumpBook, t.file("e.xls"));
  ASSERT_EQ(r.nExit, 0) << r.sOutput;
  EXPECT_EQ(r.sOutput, "sheet Empty 0 0\n");
}

TEST(QELSheet, RefusedSheetNamesAndCellsSayWhy) {
  QELSHEET_BOOK* b = QELSheet_CreateBook();
  EXPECT_STREQ(QELSheet_ErrorMessage(b), "ok");
  QELSHEET_SHEET* s = QELSheet_AddSheet(b, "Data");
  ASSERT_NE(s, nullptr);
  // Each of these is refused with a message other than "ok": an empty name, "data", which differs
  // from the existing "Data" only in case, names with / or brackets, and one that is too long.
  for (const char* psName : {"", "data", "a/b", "x[1]", "This name is far too long for a sheet"}) {
    EXPECT_EQ(QELSheet_AddSheet(b, psName), nullptr) << psName;
    EXPECT_STRNE(QELSheet_ErrorMessage(b), "ok");
  }
  EXPECT_EQ(QELSheet_AddSheet(b, nullptr), nullptr);
  // Row 65535, column 255 is the last cell that is accepted; one past it in either direction
  // returns 0.
  EXPECT_EQ(QELSheet_WriteText(s, 65535, 255, "last"), 1);
  EXPECT_EQ(QELSheet_WriteText(s, 65536, 0, "past"), 0);
  EXPECT_EQ(QELSheet_WriteNumber(s, 0, 256, 1), 0);
  EXPECT_STREQ(QELSheet_ErrorMessage(b), "cell out of range");
  EXPECT_EQ(QELSheet_WriteText(nullptr, 0, 0, "x"), 0);
  QELSheet_ReleaseBook(b);
}

TEST(QELSheet, SaveToAnUnwritablePathFails) {
  QELSHEET_BOOK* b = QELSheet_CreateBook();
  QELSheet_AddSheet(b, "S");
  EXPECT_EQ(QELSheet_Save(b, "/nonexistent-folder/x.xls"), 0);
  EXPECT_NE(std::string(QELSheet_ErrorMessage(b)).find("/nonexistent-folder/x.xls"), std::string::npos);
  // Opening /dev/full succeeds but writing to it fails, so this case tests the write path rather
  // than the open.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(QELSheet_Save(b, "/dev/full"), 0);  // the write itself fails
  }
  QELSheet_ReleaseBook(b);
}

// Past 109 FAT sectors the compound document needs DIFAT sectors; the last
// row of a full sheet and memory saves must survive that too.
TEST(QELSheet, BookOfSeveralSheetsPastSevenMegabytesOpens) {
  TempFolder t;
  QELSHEET_BOOK* b = QELSheet_CreateBook();
  const std::string sText(100, 'x');
  for (int nSheet = 0; nSheet < 3; ++nSheet) {
    QELSHEET_SHEET* s = QELSheet_AddSheet(b, ("S" + std::to_string(nSheet)).c_str());
    ASSERT_NE(s, nullptr);
    // 3 sheets of 25000 rows, each with 100 bytes of text and a number, push the file past 7 MiB.
    for (uint32_t nRow = 0; nRow < 25000; ++nRow) {
      QELSheet_WriteText(s, nRow, 0, sText.c_str());
      QELSheet_WriteNumber(s, nRow, 1, nRow);
    }
  }
  // The sheet that is written only at row 65535 is read back as 65536 rows.
  QELSheet_WriteText(QELSheet_AddSheet(b, "Last"), 65535, 0, "end");
  ASSERT_EQ(QELSheet_Save(b, t.file("big.xls").c_str()), 1);
  const char* pData = nullptr;
  uint32_t nSize = 0;
  ASSERT_NE(QELSheet_SaveRaw(b, &pData, &nSize), 0);
  struct stat st {};
  ASSERT_EQ(stat(t.file("big.xls").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 7 * 1024 * 1024);
  // The in-memory save must produce exactly as many bytes as the file save.
  EXPECT_EQ(static_cast<off_t>(nSize), st.st_size);
  QELSheet_ReleaseBook(b);
  const PythonResult r = RunPython(
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "for s in b.sheets(): print(s.name, s.nrows, s.cell_value(s.nrows - 1, 0))\n"
      "s = b.sheet_by_index(2); print(s.cell_value(24999, 1), len(s.cell_value(0, 0)))\n",
      t.file("big.xls"));
  ASSERT_EQ(r.nExit, 0) << r.sOutput;
  EXPECT_EQ(r.sOutput, "S0 25000 " + sText + "\nS1 25000 " + sText + "\nS2 25000 " + sText +
                           "\nLast 65536 end\n24999.0 100\n");
}

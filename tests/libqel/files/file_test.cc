/*
 * Exercises the QELFILE_CONTROL wrapper. Init binds it to a batch record. fopen opens a stream and
 * reports it together with its statistics. printfstat reports the statistics again, fclose closes
 * the stream and clears it, and loadtostorage reads the stream into a caller's buffer. Each
 * fixture test works in its own temporary directory, and FakeBatch captures the messages so they
 * can be compared in order; all of them carry message number 1, and a wrapper initialised without
 * a record prints nothing. QELFILE_GetReadLength is checked on its own as a table.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QEL/QELDate.h"
#include "QEL/QELFile.h"
#include "libqel/fake_batch.h"
#include "libqel/scoped_tz.h"

namespace fs = std::filesystem;

namespace {

// Makes a fresh directory for each test and removes it, with every file in it, afterwards.
class QELFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string sTemplate = (fs::temp_directory_path() / "qelfile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so on success the template string already holds the
    // final path.
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    dir_ = sTemplate;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string MakeFile(const std::string& sName, const std::string& sContent) {
    const fs::path path = dir_ / sName;
    std::ofstream(path, std::ios::binary) << sContent;
    return path.string();
  }

  fs::path dir_;
  // The expected access line of midnight for UtcTime(2025, 1, 1) relies on local time matching UTC
  // while this member lives.
  ScopedTZ tz_{kTzUtc};
};

// Formats a time as local time in the wrapper's layout, e.g. "Wednesday, January 01, 2025 -
// 00:00:00"; used for the ctime, which the test cannot set.
std::string LocalText(time_t t) {
  char s[128];
  tm oTm{};
  localtime_r(&t, &oTm);
  strftime(s, sizeof(s), "%A, %B %d, %Y - %H:%M:%S", &oTm);
  return s;
}

}  // namespace

TEST_F(QELFileTest, OpenPrintsFileInformationAndCloseClears) {
  const std::string sPath = MakeFile("map.txt", "");
  // truncate grows the empty file to 1234567 bytes without writing them, giving a size that shows
  // both thousands separators.
  ASSERT_EQ(truncate(sPath.c_str(), 1234567), 0);
  // utimensat takes the access time first and the modification time second.
  const timespec aTimes[2] = {{UtcTime(2025, 1, 1), 0}, {UtcTime(2024, 6, 1), 0}};  // access, modify
  ASSERT_EQ(utimensat(AT_FDCWD, sPath.c_str(), aTimes, 0), 0);
  struct stat oStat {};
  // stat runs after the times are set because changing them updates ctime, and the expected "File
  // Created" line uses that value.
  ASSERT_EQ(stat(sPath.c_str(), &oStat), 0);

  FakeBatch batch;
  QELFILE_CONTROL o;
  ASSERT_EQ(QELFILE_Init(&o, batch.get()), 1);
  FILE* pFile = o.fopen(&o, sPath.c_str(), "rb", "Customer Map File");
  ASSERT_NE(pFile, nullptr);
  EXPECT_EQ(o.pFile, pFile);
  EXPECT_STREQ(o.sDescription, "Customer Map File");
  EXPECT_EQ(o.stats.st_size, 1234567);
  EXPECT_EQ(o.fclose(&o), 0);
  EXPECT_EQ(o.pFile, nullptr);
  // A second fclose finds pFile null, returns 0 and prints nothing more.
  EXPECT_EQ(o.fclose(&o), 0);  // nothing left to close

  const int I = QELBATCH_PRINT_INFO;
  // The "File Created" line comes from st_ctime and "File Last Accessed" from st_atime; no line
  // shows the modification time.
  const std::vector<CapturedMessage> expected = {
      {I, 1, "Opening Customer Map File file: " + sPath},
      {I, 1, "File Information for: Customer Map File"},
      {I, 1, "\tFile Size: 1,234,567"},
      {I, 1, "\tFile Created: " + LocalText(oStat.st_ctime)},
      {I, 1, "\tFile Last Accessed: Wednesday, January 01, 2025 - 00:00:00"},
      {I, 1, "Closing file: Customer Map File"},
  };
  EXPECT_EQ(batch.messages(), expected);
}

TEST_F(QELFileTest, OpenFailureIsAnErrorAndLeavesNoStream) {
  FakeBatch batch;
  QELFILE_CONTROL o;
  QELFILE_Init(&o, batch.get());
  const std::string sMissing = (dir_ / "missing.txt").string();
  EXPECT_EQ(o.fopen(&o, sMissing.c_str(), "r", "Customer Map File"), nullptr);
  EXPECT_EQ(o.pFile, nullptr);
  // A failed open leaves neither a stream nor a description.
  EXPECT_STREQ(o.sDescription, "");
  const std::vector<CapturedMessage> expected = {
      {QELBATCH_PRINT_INFO, 1, "Opening Customer Map File file: " + sMissing},
      {QELBATCH_PRINT_ERROR, 1, "Error opening file: No such file or directory"},
  };
  EXPECT_EQ(batch.messages(), expected);

  batch.clear();
  // A null path is reported with the EINVAL text of strerror.
  EXPECT_EQ(o.fopen(&o, nullptr, "r", "Map"), nullptr);
  EXPECT_EQ(batch.texts().back(), "Error opening file: Invalid argument");
}

TEST_F(QELFileTest, StdinInAnyCaseIsStandardInputAndStaysOpen) {
  // The descriptor flags of standard input are read before and after the loop, to show that
  // neither fopen nor fclose closed or changed it.
  const int nFlagsBefore = fcntl(STDIN_FILENO, F_GETFD);
  // The name is matched without regard to case, and each spelling returns the process's own stdin.
  for (const char* psName : {"stdin", "STDIN", "StdIn"}) {
    FakeBatch batch;
    QELFILE_CONTROL o;
    QELFILE_Init(&o, batch.get());
    EXPECT_EQ(o.fopen(&o, psName, "r", "Input"), stdin) << psName;
    EXPECT_EQ(o.fclose(&o), 0);
    EXPECT_EQ(o.pFile, nullptr);
    // For standard input no size or times are printed, only "File is STDIN", and fclose prints no
    // closing line.
    const std::vector<std::string> expected = {std::string("Opening Input file: ") + psName,
                                               "File Information for: Input", "\tFile is STDIN"};
    EXPECT_EQ(batch.texts(), expected);
  }
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), nFlagsBefore);
}

TEST_F(QELFileTest, StandardStreamsSetByTheCallerAreNamed) {
  FakeBatch batch;
  QELFILE_CONTROL o;
  QELFILE_Init(&o, batch.get());
  // printfstat works on whatever pFile and sDescription hold, so the test sets them directly
  // without calling fopen.
  std::strcpy(o.sDescription, "Report");
  o.pFile = stdout;
  EXPECT_EQ(o.printfstat(&o), 1);
  o.pFile = stderr;
  EXPECT_EQ(o.printfstat(&o), 1);
  const std::vector<std::string> expected = {"File Information for: Report", "\tFile is STDOUT",
                                             "File Information for: Report", "\tFile is STDERR"};
  EXPECT_EQ(batch.texts(), expected);
}

TEST_F(QELFileTest, UnreadableStatusIsANotice) {
  const std::string sPath = MakeFile("a.txt", "abc");
  FakeBatch batch;
  QELFILE_CONTROL o;
  QELFILE_Init(&o, batch.get());
  std::strcpy(o.sDescription, "Broken");
  o.pFile = std::fopen(sPath.c_str(), "r");
  ASSERT_NE(o.pFile, nullptr);
  // Closing the descriptor underneath the stream makes the status query fail with EBADF, while the
  // FILE object is still there for fclose.
  close(fileno(o.pFile));  // the stream now holds a dead descriptor
  EXPECT_EQ(o.printfstat(&o), 0);
  // Even when the underlying close fails, fclose still clears pFile and prints its closing line,
  // and it passes EOF back.
  EXPECT_EQ(o.fclose(&o), EOF);  // fclose's own result
  EXPECT_EQ(o.pFile, nullptr);
  // A null stream also gives the Bad file descriptor notice and a result of 0.
  o.pFile = nullptr;
  EXPECT_EQ(o.printfstat(&o), 0);
  const std::vector<CapturedMessage> expected = {
      {QELBATCH_PRINT_INFO, 1, "File Information for: Broken"},
      {QELBATCH_PRINT_NOTICE, 1, "Failed to obtain file information: Bad file descriptor"},
      {QELBATCH_PRINT_INFO, 1, "Closing file: Broken"},
      {QELBATCH_PRINT_INFO, 1, "File Information for: Broken"},
      {QELBATCH_PRINT_NOTICE, 1, "Failed to obtain file information: Bad file descriptor"},
  };
  EXPECT_EQ(batch.messages(), expected);
}

TEST_F(QELFileTest, WithoutBatchRecordEverythingIsSilent) {
  const std::string sPath = MakeFile("quiet.txt", "quiet");
  // Constructing FakeBatch clears the shared capture list, so an empty list at the end shows that
  // nothing was printed.
  FakeBatch batch;  // installed nowhere: must stay empty
  QELFILE_CONTROL o;
  QELFILE_Init(&o, nullptr);
  ASSERT_NE(o.fopen(&o, sPath.c_str(), "r", "Quiet"), nullptr);
  // Without a record, printfstat returns 0 even for an open regular file, while
  // QELFILE_PrintFileInfo still returns 1.
  EXPECT_EQ(o.printfstat(&o), 0);
  EXPECT_EQ(o.fclose(&o), 0);
  EXPECT_EQ(o.fopen(&o, (dir_ / "none").c_str(), "r", "Quiet"), nullptr);
  EXPECT_EQ(QELFILE_PrintFileInfo(sPath.c_str(), nullptr, "Quiet"), 1);
  EXPECT_TRUE(batch.messages().empty());
}

TEST_F(QELFileTest, DescriptionIsCutTo127Characters) {
  const std::string sPath = MakeFile("d.txt", "x");
  const std::string sLong(200, 'D');
  QELFILE_CONTROL o;
  QELFILE_Init(&o, nullptr);
  ASSERT_NE(o.fopen(&o, sPath.c_str(), "r", sLong.c_str()), nullptr);
  // At most 127 characters plus the terminator are kept; the 200-character text is cut.
  EXPECT_EQ(std::string(o.sDescription), sLong.substr(0, 127));
  o.fclose(&o);
}

TEST_F(QELFileTest, ReopeningClosesTheEarlierStreamFirst) {
  const std::string sFirst = MakeFile("1.txt", "1");
  const std::string sSecond = MakeFile("2.txt", "2");
  FakeBatch batch;
  QELFILE_CONTROL o;
  QELFILE_Init(&o, batch.get());
  ASSERT_NE(o.fopen(&o, sFirst.c_str(), "r", "First"), nullptr);
  // Clearing here leaves only what the second fopen prints, and its first line must be the close
  // of the first stream.
  batch.clear();
  ASSERT_NE(o.fopen(&o, sSecond.c_str(), "r", "Second"), nullptr);
  ASSERT_GE(batch.texts().size(), 2u);
  EXPECT_EQ(batch.texts()[0], "Closing file: First");
  EXPECT_EQ(batch.texts()[1], "Opening Second file: " + sSecond);
  o.fclose(&o);
}

// The size comes from the file itself, not from statistics that a silent
// wrapper never reads; the count returned is what was read.
TEST_F(QELFileTest, LoadToStorageReadsWhatTheFileHoldsUpToTheBuffer) {
  const std::string sPath = MakeFile("load.txt", "0123456789");
  struct Case {
    size_t nBuffer;
    size_t nRead;
    std::string sText;
  };
  // One byte of the buffer is always kept for the terminator, so a buffer of n holds at most n-1
  // characters. Length 5 reads 4, "0123"; length 11 reads all 10; length 1 reads nothing and
  // stores only the terminator.
  const Case cases[] = {
      {1, 0, ""}, {5, 4, "0123"}, {10, 9, "012345678"}, {11, 10, "0123456789"}, {64, 10, "0123456789"},
  };
  for (const auto& c : cases) {
    QELFILE_CONTROL o;
    QELFILE_Init(&o, nullptr);
    ASSERT_NE(o.fopen(&o, sPath.c_str(), "rb", "Load"), nullptr);
    // One extra '#' past the given length catches any write beyond it.
    std::vector<char> buffer(c.nBuffer + 1, '#');
    EXPECT_EQ(o.loadtostorage(&o, buffer.data(), c.nBuffer), c.nRead) << c.nBuffer;
    EXPECT_EQ(std::string(buffer.data()), c.sText) << c.nBuffer;
    EXPECT_EQ(buffer[c.nBuffer], '#') << "wrote past the buffer of " << c.nBuffer;
    o.fclose(&o);
  }
}

TEST_F(QELFileTest, LoadToStorageEdgeCases) {
  QELFILE_CONTROL o;
  QELFILE_Init(&o, nullptr);
  char c = '#';
  // With length 0 not even the terminator is written.
  EXPECT_EQ(o.loadtostorage(&o, &c, 0), 0u);  // length 0: nothing read or written
  EXPECT_EQ(c, '#');
  std::array<char, 8> a;
  a.fill('#');
  // With no stream open, 0 is returned and only a terminator is stored.
  EXPECT_EQ(o.loadtostorage(&o, a.data(), a.size()), 0u);  // no stream
  EXPECT_EQ(a[0], '\0');

  // A pipe has no size in its statistics: it is read to its end.
  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  ASSERT_EQ(write(aPipe[1], "piped", 5), 5);
  close(aPipe[1]);
  // fdopen wraps the pipe's read end, and the stream is set directly on the wrapper; fclose later
  // closes that descriptor with it.
  o.pFile = fdopen(aPipe[0], "r");
  ASSERT_NE(o.pFile, nullptr);
  std::array<char, 16> sPiped{};
  EXPECT_EQ(o.loadtostorage(&o, sPiped.data(), sPiped.size()), 5u);
  EXPECT_STREQ(sPiped.data(), "piped");
  o.fclose(&o);
}

TEST_F(QELFileTest, PrintFileInfoOpensReportsAndCloses) {
  const std::string sPath = MakeFile("report.pdf", "%PDF");
  FakeBatch batch;
  EXPECT_EQ(QELFILE_PrintFileInfo(sPath.c_str(), batch.get(), "PDF Report"), 1);
  const auto texts = batch.texts();
  // The six lines are open, header, size, two date lines and close; only the lines that do not
  // depend on the clock are compared.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Opening PDF Report file: " + sPath);
  EXPECT_EQ(texts[1], "File Information for: PDF Report");
  EXPECT_EQ(texts[2], "\tFile Size: 4");
  EXPECT_EQ(texts[5], "Closing file: PDF Report");

  batch.clear();
  // A path that cannot be opened makes the call return 0, and the last message is the open error.
  EXPECT_EQ(QELFILE_PrintFileInfo((dir_ / "none.pdf").c_str(), batch.get(), "PDF Report"), 0);
  EXPECT_EQ(batch.texts().back(), "Error opening file: No such file or directory");
}

// Each row is chunk, total, read number and expected length, with reads counted from 1. For chunk
// 10 and total 35, reads 1 to 3 get 10 each, read 4 gets the remaining 5 and read 5 gets 0; a
// total of 30 is used up exactly after read 3. Read 0 and chunk 0 both give 0, and the largest
// values return the whole chunk.
TEST(QELFile, GetReadLengthTable) {
  struct Case {
    uint64_t nChunk, nTotal, nRead, nExpected;
  };
  const Case cases[] = {
      {10, 35, 1, 10}, {10, 35, 3, 10}, {10, 35, 4, 5}, {10, 35, 5, 0},
      {10, 30, 3, 10}, {10, 30, 4, 0},  {10, 5, 1, 5},  {10, 0, 1, 0},
      {10, 35, 0, 0},  {0, 35, 1, 0},   {0, 0, 0, 0},   {UINT64_MAX, UINT64_MAX, 1, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QELFILE_GetReadLength(c.nChunk, c.nTotal, c.nRead), c.nExpected)
        << c.nChunk << "/" << c.nTotal << "/" << c.nRead;
}

// Journal and spool records as Debian's db5.3_dump reads them from the
// closed files: the bytes the batch programs will see.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/spool/KADU10EMail.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADU10StatData.h"
#include "server/db_home.h"

namespace {

// Reads two hex digits at a time, so "0a1f" gives {0x0a, 0x1f}; a trailing odd digit is dropped
// because the loop needs both characters of a pair, and a non-hex pair makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& sHex) {
  std::vector<uint8_t> o;
  for (size_t i = 0; i + 1 < sHex.size(); i += 2)
    o.push_back(static_cast<uint8_t>(std::stoi(sHex.substr(i, 2), nullptr, 16)));
  return o;
}

// The value lines of a dump in file order (keys included where the dump has them).
std::vector<std::vector<uint8_t>> Dump(const std::string& sHome, const char* psFile, std::string* psType) {
  // Standard error goes into the same pipe, so a failing dump puts its message into sOutput and
  // the pclose check below prints it; the home path is single-quoted for the shell.
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' " + psFile + " 2>&1";
  std::vector<std::vector<uint8_t>> oLines;
  FILE* pPipe = popen(sCommand.c_str(), "r");
  // With no pipe the result is empty, so the caller's size assertion fails rather than reading
  // nothing silently.
  if (pPipe == nullptr) return oLines;
  std::string sOutput;
  char sBuffer[4096];
  for (size_t n; (n = fread(sBuffer, 1, sizeof(sBuffer), pPipe)) > 0;) sOutput.append(sBuffer, n);
  // pclose returns the command's exit status, so any nonzero exit fails the test and shows the
  // whole output.
  EXPECT_EQ(pclose(pPipe), 0) << sOutput;
  std::istringstream oText(sOutput);
  bool bData = false;
  for (std::string sLine; std::getline(oText, sLine);) {
    // The header line "type=recno" leaves "recno" in *psType, which the caller must supply; it is
    // checked before the data markers, so it is only read from the header.
    if (sLine.rfind("type=", 0) == 0) *psType = sLine.substr(5);
    // Only lines between HEADER=END and DATA=END that begin with a space are items; db_dump prints
    // each key or data item as hex after one leading space, in file order.
    if (sLine == "HEADER=END")
      bData = true;
    else if (sLine == "DATA=END")
      bData = false;
    else if (bData && !sLine.empty() && sLine[0] == ' ')
      oLines.push_back(FromHex(sLine.substr(1)));
  }
  return oLines;
}

// Copies the raw bytes of any object, so the expected records are the in-memory images of the
// structs written, padding included.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* pb = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(pb, pb + n);
}

TEST(DatabaseDump, JournalRecordsByteForByte) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  std::string sFilter = "ZZ*";
  // The journal keeps a pointer into sFilter, so the string must outlive the journal until term.
  oHome.core()->psJournalFilter = sFilter.data();
  KADU10JOURNAL_CONTROL* pJournal = &oHome.core()->oJournal;
  ASSERT_EQ(KADU10JournalControl_Init(oHome.core(), pJournal, oHome.db()), 1);

  // Each field is stored little-endian, so the bytes the dump shows are the same on any host.
  KADU10STATSTOP oStop = {htole32(7), htole32(3600), htole64(12), htole64(3456), htole64(789)};
  KADU10STATLOGIN oLogin = {};
  oLogin.session = {htole32(7), htole32(2), htole32(1)};
  oLogin.program.productID = htole16(4);
  std::memcpy(oLogin.userid, "operator", 8);
  oLogin.ip = 0x0100007F;
  ASSERT_EQ(pJournal->write(pJournal, KADU10_STATTYPE_LOGIN, &oLogin, nullptr), 0);
  ASSERT_EQ(pJournal->write(pJournal, KADU10_STATTYPE_STOP, &oStop, nullptr), 0);
  pJournal->term(pJournal);
  oHome.Close();

  std::string sType;
  const std::vector<std::vector<uint8_t>> oLines = Dump(oHome.home().path(), "KADU10.journal", &sType);
  EXPECT_EQ(sType, "recno");
  ASSERT_EQ(oLines.size(), 3u);  // data only: the record numbers are the keys
  struct Expected {
    uint16_t nType;
    std::vector<uint8_t> oPayload;
  };
  const Expected kExpected[] = {
      {KADU10_STATTYPE_JOURNALARGS, Bytes("ZZ*", 3)},
      {KADU10_STATTYPE_LOGIN, Bytes(&oLogin, sizeof(oLogin))},
      {KADU10_STATTYPE_STOP, Bytes(&oStop, sizeof(oStop))},
  };
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& o = oLines[i];
    // Each journal record is an 8-byte head followed by the payload: bytes 4-5 hold the type and
    // bytes 6-7 the payload length, both little-endian. For the filter record the payload is
    // "ZZ*", so the record is 11 bytes long with o[6] = 3 and o[7] = 0. Bytes 0-3 are not checked.
    ASSERT_EQ(o.size(), 8 + kExpected[i].oPayload.size());
    EXPECT_EQ(o[4] | (o[5] << 8), kExpected[i].nType);
    EXPECT_EQ(static_cast<size_t>(o[6] | (o[7] << 8)), kExpected[i].oPayload.size());
    EXPECT_EQ(std::vector<uint8_t>(o.begin() + 8, o.end()), kExpected[i].oPayload);
  }
}

TEST(DatabaseDump, SpoolRecordsByteForByte) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10EMAIL_CONTROL* pSpool = &oHome.core()->oEMail;
  ASSERT_EQ(KADU10EMailControl_Init(pSpool, oHome.db()), 1);
  ASSERT_EQ(pSpool->spool(pSpool, "jdoe", KADU10_EMAIL_LOGONFAILURE, "%s;%s", "10.1.2.3", "Unknown User-ID"), 1);
  // "%6.6d" pads 42 to six digits, giving "000042".
  ASSERT_EQ(pSpool->spool(pSpool, "jdoe", KADU10_EMAIL_CONSIGNSTATUS, "%6.6d;%s", 42, "Shipped"), 1);
  pSpool->term(pSpool);
  oHome.Close();

  std::string sType;
  const std::vector<std::vector<uint8_t>> oLines = Dump(oHome.home().path(), "KADU10.emailspool", &sType);
  EXPECT_EQ(sType, "btree");
  ASSERT_EQ(oLines.size(), 4u);  // key, data, key, data
  // The key is the user ID in a 16-byte field padded with NULs: "jdoe" followed by 12 zeros. Both
  // records share this key, and the test expects both to appear in the order they were spooled.
  std::vector<uint8_t> oKey(16, 0);
  std::memcpy(oKey.data(), "jdoe", 4);
  const char* kTexts[] = {"10.1.2.3;Unknown User-ID", "000042;Shipped"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(oLines[2 * i], oKey);
    const std::vector<uint8_t>& o = oLines[2 * i + 1];
    ASSERT_EQ(o.size(), sizeof(KADU10EMAILSPOOL));
    EXPECT_EQ(o[4], i + 1);  // type, little-endian
    EXPECT_EQ(o[5] | o[6] | o[7], 0);
    // The text field after the 8-byte head is 1024 bytes padded with NULs, so together with the
    // size assertion this needs sizeof(KADU10EMAILSPOOL) to be 8 + 1024 = 1032.
    std::vector<uint8_t> oText(1024, 0);
    std::memcpy(oText.data(), kTexts[i], strlen(kTexts[i]));
    EXPECT_EQ(std::vector<uint8_t>(o.begin() + 8, o.end()), oText);
  }
}

}  // namespace

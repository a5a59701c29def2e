// The volume area in the running server: its files on a fresh home, its log
// lines in their places, files that Debian's db5.3_verify finds clean, and
// volumes seeded before a start still agreeing with their indexes after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "server/volume_check.h"

namespace {

std::string RunCommand(const std::string& sCommand, int* pnStatus) {
  std::string sOutput;
  FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
  if (pPipe == nullptr) return sOutput;
  char sBuffer[4096];
  for (size_t n; (n = fread(sBuffer, 1, sizeof(sBuffer), pPipe)) > 0;) sOutput.append(sBuffer, n);
  *pnStatus = pclose(pPipe);
  return sOutput;
}

KADUVOLSKey Key(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  std::memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// The Berkeley DB command-line tool is run on each file. That requires every file to exist and be
// closed after a clean stop (exit status 0).
TEST(VolumeFiles, AFreshHomeGetsSeventeenCleanFilesAndBothLogLines) {
  itest::TempHome oHome;
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0));
  const std::string sLog = p->Err();
  // A missing line yields npos, which is larger than every found position. So a check fails when
  // the earlier line of its pair is absent, but not when only the later one is.
  const size_t nJournal = sLog.find("Initiating Journal Subsystem");
  const size_t nVolume = sLog.find("Initiating Volume Subsystem");
  const size_t nHealth = sLog.find("Initiating Health Subsystem");
  EXPECT_LT(nJournal, nVolume) << sLog;
  EXPECT_LT(nVolume, nHealth) << sLog;
  // npos is checked explicitly here because the comparison below would pass if the termination
  // line were missing.
  const size_t nTerm = sLog.find("Terminating Volume Subsystem");
  EXPECT_NE(nTerm, std::string::npos) << sLog;
  EXPECT_LT(sLog.find("Terminating Journal subsystem"), nTerm) << sLog;

  // KADU10DBGetName must name each of rows 49 through 65, seventeen files in all. Each must be
  // found under the home and verify with status 0; the -1 preset fails the check if the pipe never
  // opened.
  for (uint32_t nRow = 49; nRow <= 65; ++nRow) {
    char sName[64];
    ASSERT_EQ(KADU10DBGetName(nRow, sName, sizeof(sName)), 1);
    const std::string sFile = oHome.Home() + "/" + sName;
    ASSERT_TRUE(std::filesystem::exists(sFile)) << sName;
    // The day indexes have their own key order, which the tool cannot know.
    const bool bOwnOrder = nRow == 50 || nRow == 51;
    int nStatus = -1;
    const std::string sOutput =
        RunCommand("db5.3_verify -h '" + oHome.Home() + "'" + (bOwnOrder ? " -o " : " ") + sName, &nStatus);
    EXPECT_EQ(nStatus, 0) << sName << ": " << sOutput;
  }
}

// Volumes are written with the server down, then the server is started and stopped, then the files
// are reopened. Check must report nothing and the counts must survive.
TEST(VolumeFiles, VolumesSeededBeforeAStartKeepTheirIndexes) {
  itest::TempHome oHome;
  {
    itest::VolumeSeeder o(oHome.Home());
    ASSERT_TRUE(o.Open());
    for (int i = 0; i < 50; ++i) {
      KADUVOLS r{};
      // Every third volume (i = 0, 3, …, 48) targets VLT. That gives the 17 incoming counted
      // below, out of 50 for the media.
      const char* psRepository = i % 3 == 0 ? "VLT" : "LIB";
      std::memcpy(r.location[0].co.repositoryID, psRepository, 3);
      std::memcpy(r.location[1].co.repositoryID, "LIB", 3);
      std::memcpy(r.location[2].co.repositoryID, "LIB", 3);
      r.location[0].co.slot = r.location[1].co.slot = r.location[2].co.slot = static_cast<uint32_t>(i + 1);
      r.lastsync = static_cast<uint32_t>(86400 * (20000 + i));
      char sSerial[11];
      // Serials run "S00000L7" to "S00049L7": 8 characters, which fit the 10-byte field with NUL
      // padding.
      std::snprintf(sSerial, sizeof(sSerial), "S%05dL7", i);
      ASSERT_EQ(o.Put(Key("CUST", "LTO", sSerial), r), 0);
    }
  }
  // The seeder's block ends before this, closing the files so that the server opens them alone.
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  itest::VolumeSeeder o(oHome.Home());
  ASSERT_TRUE(o.Open());
  EXPECT_EQ(volumecheck::Check(o.volumes()), "");
  KADU10VOLUME_CONTROL* v = o.volumes();
  EXPECT_EQ(v->countmedia(v, "CUST", "LTO", nullptr), 50u);
  EXPECT_EQ(v->countrepositoryincoming(v, "CUST", "LTO", "VLT", nullptr), 17u);
}

}  // namespace

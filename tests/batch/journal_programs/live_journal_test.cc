// A journal written by a running KADU10 under libfaketime on chosen days
// (31 January just before midnight, then 1 February), printed and extracted.
// The clock is set to the chosen time only once the server listens, so a
// slow start cannot carry its records into the next day.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUServerInfo.h"
#include "program_runner.h"

namespace {

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Sets the clock libfaketime gives a server started with
// FAKETIME_TIMESTAMP_FILE=sFile: from now on it reads sWhen and runs on.
void SetFakeClock(const std::string& sFile, const std::string& sWhen) {
  const std::string sNew = sFile + ".new";
  std::ofstream(sNew) << "@" << sWhen << "\n";
  std::filesystem::rename(sNew, sFile);  // never read half written
}

// Starts the server on sDay (its start records fall at noon), then, once it
// listens, sets its clock to sTime of that day, logs on, writes a note,
// resets the administrator's password, logs off and stops it.
void RunServerDay(const itest::TempHome& oHome, const std::string& sDay, const std::string& sTime,
                  const std::string& sNote, const char* psPassword, const char* psNewPassword) {
  const uint16_t nPort = itest::FreePort();
  const std::string sClock = oHome.Path() + "/faketime";
  SetFakeClock(sClock, sDay + " 12:00:00");
  itest::ServerProcess oServer(oHome.Path(),
                               {"-h", oHome.Home(), "-p", std::to_string(nPort), "-X", "-J", "CU*", "-H", "H|X"},
                               {"KADUSYSLOGSTDERR=1", std::string("LD_PRELOAD=") + kFakeTime,
                                "FAKETIME_TIMESTAMP_FILE=" + sClock, "FAKETIME_NO_CACHE=1", "TZ=UTC",
                                std::string("KADUADMINPASSWORD=") + itest::kAdminPassword});
  ASSERT_TRUE(oServer.WaitListening(nPort)) << oServer.Err();
  SetFakeClock(sClock, sDay + " " + sTime);
  {
    itest::Client c(nPort);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, psPassword)), 0);
    KADUJOURNALNOTE oNote{};
    std::memcpy(oNote.key.customerID, "CUST", 4);
    std::memcpy(oNote.key.mediaID, "MED1", 4);
    std::memcpy(oNote.key.volumeID, "VOL001", 6);
    oNote.category = htole32(7);
    oNote.quantity = htole32(2);
    std::memcpy(oNote.note, sNote.data(), std::min(sNote.size(), sizeof(oNote.note)));
    auto r = c.Send(KADU10_SRVREQ_JOURNALNOTE, &oNote, sizeof(oNote));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, 0);
    KADURESETPASSWORD oReset{};
    std::memcpy(oReset.olddigest, KADUEncryptPassword(psPassword), sizeof(oReset.olddigest));
    std::memcpy(oReset.newpassword, psNewPassword, std::strlen(psNewPassword));
    r = c.Send(KADU10_SRVREQ_RESETPASSWORD, &oReset, sizeof(oReset));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, 0);
  }
  EXPECT_TRUE(oServer.Terminate()) << oServer.Err();
}

TEST(LiveJournal, ServerRecordsOnChosenDaysArePrintedAndExtracted) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
  itest::TempHome oHome;
  // A minute is room enough for one logon, two requests and a stop.
  RunServerDay(oHome, "2027-01-31", "23:59:00", "first|day\nS%d 100%", itest::kAdminPassword, "Second-pw1");
  RunServerDay(oHome, "2027-02-01", "10:00:00", "second", "Second-pw1", "Third-pw22");

  jprog::Run o;
  o.sBinary = KADU10_PRINT_BINARY;
  o.oArgs = {"-h", oHome.Home(), "-R", "2027-01-31:2027-02-02"};
  o.oEnv = {{"KADUREPORTFORMAT", "csv"}};
  const probe::Result r = jprog::Start(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  // Per day: START, the two argument texts, LOGIN, NOTE, PWRESET, LOGOUT, STOP.
  std::string sSeen;
  for (const auto& sLine : jprog::Lines(r.sOut))
    if (sLine.starts_with("2027-")) sSeen += sLine.substr(0, 10) + " " + sLine.substr(20, sLine.find(',', 20) - 20) + "\n";
  std::string sWant;
  for (const char* psDay : {"2027-01-31", "2027-02-01"})
    for (const char* psType : {"JOURNALARGS", "HISTORYARGS", "START", "LOGIN", "NOTE", "PWRESET", "LOGOUT", "STOP"})
      sWant += std::string(psDay) + " " + psType + "\n";
  EXPECT_EQ(sSeen, sWant) << r.sOut;
  EXPECT_NE(r.sOut.find("Note=first|day"), std::string::npos) << r.sOut;
  EXPECT_NE(r.sOut.find("Argument=H|X"), std::string::npos) << r.sOut;
  EXPECT_NE(r.sOut.find("UserID=brindlecot"), std::string::npos);

  probe::TempDir oOut;
  jprog::Run e;
  e.sBinary = KADU10_EXTRACT_BINARY;
  e.oArgs = {"-h", oHome.Home(), "-R", "2027-01-31:2027-02-02", "-o", oOut.Path()};
  const probe::Result rExtract = jprog::Start(e);
  ASSERT_EQ(rExtract.nStatus, 0) << rExtract.sErr;
  // The first note comes before any set; the second carries the first day's date.
  EXPECT_EQ(jprog::Lines(probe::ReadFile(oOut.File("CUST.vlstats"))),
            (std::vector<std::string>{"CCUST", "JMED1VOL001    000007000002first|day S%d 100%",
                                      "JMED1VOL001    20270131000007000002second"}));
}

}  // namespace

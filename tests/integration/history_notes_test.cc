// History, notes and favorites through the real server: history and an
// older-layout note seeded into a stopped server's home and read over TCP,
// notes and favorites added and listed, and a history file that cannot be
// opened, which stops the start in order.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFavorite.h"
#include "kadu10/KADUHistory.h"
#include "kadu10/KADUNote.h"
#include "records/history/KADU10Note.h"
#include "records/history/KADU10Track.h"
#include "server/records/history/volume_keys.h"

namespace {

using itest::ReplyPtr;

constexpr char kPassword[] = "secretpw";

// Copies a reply's variable part into whole records, so a null reply yields none; a length that is
// no multiple of the record size fails the check, and the remainder is dropped. For example, 3
// records plus 1 byte gives 3.
template <class Record>
std::vector<Record> Items(const ReplyPtr& p) {
  std::vector<Record> a;
  if (!p) return a;
  EXPECT_EQ(p->var.length % sizeof(Record), 0u);
  a.resize(p->var.length / sizeof(Record));
  if (!a.empty()) memcpy(a.data(), p->var.address, a.size() * sizeof(Record));
  return a;
}

class HistoryAndNotes : public ::testing::Test {
 protected:
  // Seeds the stopped home before any test starts the server: the user "clerk" with read, write
  // and alter on group AB, two history events for one volume, and one note.
  void SetUp() override {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADUUSER oUser = itest::User();
    oUser.accesscount = 1;
    oUser.access[0] = KADUACCESSENTRY{{'A', 'B'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER};
    ASSERT_NO_FATAL_FAILURE(o.AddUser("clerk", oUser, kPassword));
    KADU10CORE_CONTROL* c = o.Core();
    // Each subsystem is set up, written and ended in turn, tracking before notes.
    ASSERT_EQ(KADU10TrackControl_Init(c, &c->oTrack, &c->oDB), 1);
    KADUVOLS oVolume{};
    const KADUVOLSKey oKey = VolumeKey("AB", "LTO", "V1");
    const KADUCOORD oNone{}, oVault = Coord("VLT", 4), oLibrary = Coord("LIB", 9);
    oVolume.update.time.tv_sec = htole32(500);
    // The move into the vault at time 500, then the actual move from the vault to slot 9 of the
    // library at time 1500; the times are stored little-endian, as the server reads them.
    EXPECT_EQ(c->oTrack.put(&c->oTrack, c, nullptr, KADUHISTORY_ADDED, &oKey, &oNone, &oVault, &oVolume, nullptr), 0);
    oVolume.update.time.tv_sec = htole32(1500);
    EXPECT_EQ(c->oTrack.put(&c->oTrack, c, nullptr, KADUHISTORY_ACTUAL, &oKey, &oVault, &oLibrary, &oVolume, nullptr),
              0);
    c->oTrack.term(&c->oTrack);
    ASSERT_EQ(KADU10NoteControl_Init(&c->oNote, &c->oDB), 1);
    // A note of the older layout: its text at 48, no session.
    uint8_t aOld[48 + 9] = {};
    memcpy(aOld + 48, "old note!", 9);
    KADUVOLSKey oKeyData = oKey;
    DBT k{}, d{};
    k.data = &oKeyData;
    k.size = sizeof(oKeyData);
    d.data = aOld;
    d.size = sizeof(aOld);
    // Written straight through the note database handle, keyed by the volume key, bypassing the
    // server's own note layout.
    EXPECT_EQ(c->oNote.pNote->put(c->oNote.pNote, nullptr, &k, &d, 0), 0);
    c->oNote.term(&c->oNote);
  }
  // Also sets p_ when the server does not listen, so callers can still print its error output.
  bool Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    return bListening;
  }
  // Checks with EXPECT only, so a client comes back even when the connection or logon failed.
  std::unique_ptr<itest::Client> LogOn() {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest("clerk", kPassword)), 0) << p_->Err();
    return p;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

TEST_F(HistoryAndNotes, SeededHistoryAndNotesReadOverTCP) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pClient = LogOn();
  const KADUVOLSKey oKey = VolumeKey("AB", "LTO", "V1");

  ReplyPtr pTrack = pClient->Send(KADU10_SRVREQ_LISTTRACK, &oKey, sizeof(oKey));
  ASSERT_TRUE(pTrack);
  ASSERT_EQ(pTrack->rc, 0);
  const std::vector<KADUHISTORY> aTrack = Items<KADUHISTORY>(pTrack);
  // Both seeded events come back in the order they were put; the second's slot 9 comes from the
  // library coordinate.
  ASSERT_EQ(aTrack.size(), 2u);
  EXPECT_EQ(letoh16(aTrack[0].event), KADUHISTORY_ADDED);
  EXPECT_EQ(letoh32(aTrack[1].to.slot), 9u);

  // Only the actual move at 1500 lies in the 1000 to 2000 window, yet its entry starts at the
  // added time 500 and ends at the library with one actual move.
  const KADUHISTORYWINDOW oWindow{{'A', 'B'}, {'L', 'T', 'O'}, htole32(1000), htole32(2000)};
  ReplyPtr pByDate = pClient->Send(KADU10_SRVREQ_LISTTRACKBYDATE, &oWindow, sizeof(oWindow));
  ASSERT_TRUE(pByDate);
  ASSERT_EQ(pByDate->rc, 0);
  const std::vector<KADUHISTORYENTRY> aEntries = Items<KADUHISTORYENTRY>(pByDate);
  ASSERT_EQ(aEntries.size(), 1u);
  EXPECT_EQ(letoh32(aEntries[0].flags), KADUHISTORYENTRY_NOLOCATION);
  EXPECT_EQ(letoh32(aEntries[0].starttime), 500u);
  EXPECT_EQ(std::string(aEntries[0].end.repositoryID), "LIB");
  EXPECT_EQ(letoh32(aEntries[0].actualmoves), 1u);

  KADUNOTEEx oNote{};
  oNote.key = oKey;
  memcpy(oNote.data.note, "new note", 8);
  ReplyPtr pAdd = pClient->Send(KADU10_SRVREQ_ADDNOTE, &oNote, sizeof(oNote));
  ASSERT_TRUE(pAdd);
  EXPECT_EQ(pAdd->rc, 0);
  ReplyPtr pNotes = pClient->Send(KADU10_SRVREQ_LISTNOTES, &oKey, sizeof(oKey));
  ASSERT_TRUE(pNotes);
  ASSERT_EQ(pNotes->rc, 0);
  const std::vector<KADUNOTE> aNotes = Items<KADUNOTE>(pNotes);
  // The seeded note is listed before the added one; the added note carries the extended flag and
  // the logged-on user.
  ASSERT_EQ(aNotes.size(), 2u);
  EXPECT_EQ(std::string(aNotes[0].note), "old note!");
  EXPECT_EQ(std::string(aNotes[1].note), "new note");
  EXPECT_NE(letoh32(aNotes[1].flags) & KADUNOTEFLAGS_EXTENDED, 0u);
  EXPECT_EQ(std::string(aNotes[1].update.userid), "clerk");

  KADUFAVORITE oFavorite{};
  memcpy(oFavorite.key.userID, "someone", 7);
  oFavorite.key.volume = oKey;
  // The first add succeeds and the same favorite again is refused as already known.
  for (uint8_t nWanted : {uint8_t{0}, uint8_t{KADU10_SRVREP_VOLSER_ALREADY_KNOWN}}) {
    ReplyPtr p = pClient->Send(KADU10_SRVREQ_ADDFAVORITE, &oFavorite, sizeof(oFavorite));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, nWanted);
  }
  ReplyPtr pFavorites = pClient->Send(KADU10_SRVREQ_LISTFAVORITE, nullptr, 0);
  ASSERT_TRUE(pFavorites);
  const std::vector<KADUFAVORITE> aFavorites = Items<KADUFAVORITE>(pFavorites);
  ASSERT_EQ(aFavorites.size(), 1u);
  // Listed under the logged-on user, not the "someone" put in the request.
  EXPECT_EQ(std::string(aFavorites[0].key.userID), "clerk");
  ReplyPtr pDelete = pClient->Send(KADU10_SRVREQ_DELETEFAVORITE, &oKey, sizeof(oKey));
  ASSERT_TRUE(pDelete);
  EXPECT_EQ(pDelete->rc, 0);
  // A second delete of the same favorite finds nothing and fails as a read.
  pDelete = pClient->Send(KADU10_SRVREQ_DELETEFAVORITE, &oKey, sizeof(oKey));
  ASSERT_TRUE(pDelete);
  EXPECT_EQ(pDelete->rc, KADU10_SRVREP_DB_READ_FAILED);

  // The client goes first so the server can end with status 0 and log each subsystem's end.
  pClient.reset();
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
  EXPECT_NE(p_->Err().find("Terminating Real-Time Tracking Subsystem"), std::string::npos);
  EXPECT_NE(p_->Err().find("Terminating Note Subsystem"), std::string::npos);
}

// On a home whose files were made, the history file written over with
// bytes that are no database.
TEST(HistoryStart, AHistoryFileThatCannotBeOpenedStopsTheStartInOrder) {
  itest::TempHome oHome;
  ASSERT_TRUE(itest::MakeHome(oHome.Home()));
  // 8192 bytes of one letter replace the history file after the home is made, so the server's open
  // of it fails.
  std::ofstream(oHome.Home() + "/KADU10.history") << std::string(8192, 'g');
  itest::ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"});
  ASSERT_TRUE(p.Wait());
  EXPECT_TRUE(p.ExitedWith(1)) << p.Status() << "\n" << p.Err();
  EXPECT_NE(p.Out().find("Error while initializing history subsystem. See syslog for details.\n"), std::string::npos)
      << p.Out();
  // The subsystems started before history are ended, but no shutdown message reaches the journal.
  EXPECT_NE(p.Err().find("Terminating Message Subsystem"), std::string::npos);
  EXPECT_EQ(p.Err().find("Writing shutdown message to journal"), std::string::npos);
}

}  // namespace

// LISTTRACK and LISTTRACKBYDATE through the server's road on a real
// database: history seeded through the area, read back over TCP; the report
// as a table of windows; and the 56 of a history that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUHistory.h"
#include "records/history/KADU10Track.h"
#include "server/records/history/volume_keys.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// One seeded history record: a volume serial, a stamp in seconds, an event code, and from and to
// coordinates, left empty ({}) where an event has none.
struct Event {
  const char* psSerial;
  uint32_t nTime;
  uint16_t nEvent;
  KADUCOORD oFrom, oTo;
};

// The seeded history of customer AB, media LTO (and one volume elsewhere).
const Event kHistory[] = {
    // Added before the windows, moved inside them.
    {"ADDMOVE", 500, KADUHISTORY_ADDED, {}, Coord("VLT", 1)},
    {"ADDMOVE", 1500, KADUHISTORY_ACTUAL, Coord("VLT", 1), Coord("LIB", 2)},
    // Added and deleted inside.
    {"DEL", 1200, KADUHISTORY_ADDED, {}, Coord("VLT", 1)},
    {"DEL", 1800, KADUHISTORY_DELETED, Coord("VLT", 1), {}},
    // History that starts after the to-time.
    {"LATE", 2500, KADUHISTORY_ADDED, {}, Coord("VLT", 1)},
    // A move within one repository, one between two, a date change, and a
    // deletion after the window.
    {"SAME", 500, KADUHISTORY_ADDED, {}, Coord("VLT", 1)},
    {"SAME", 900, KADUHISTORY_ACTUAL, Coord("VLT", 1), Coord("VLT", 5)},
    {"SAME", 1100, KADUHISTORY_ACTUAL, Coord("VLT", 5), Coord("VLT", 6)},
    {"SAME", 1200, KADUHISTORY_OFFICIAL, Coord("VLT", 0), Coord("LIB", 0)},
    {"SAME", 1300, KADUHISTORY_DATE, {}, {}},
    {"SAME", 2500, KADUHISTORY_DELETED, Coord("VLT", 6), {}},
};

// clerk may only read customer AB. All of kHistory is seeded for AB, and only the first ADDMOVE
// record for CD, so CD has history clerk may not read.
class HistoryRequests : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10TrackControl_Init(core(), &core()->oTrack, &core()->oDB), 1);
    KADUUSEREx o = UserArg("clerk", "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = KADUACCESSENTRY{{'A', 'B'}, KADU_ACCESS_READ};
    ASSERT_NO_FATAL_FAILURE(Store(o));
    for (const Event& e : kHistory) Seed("AB", e);
    Seed("CD", kHistory[0]);
    pClerk_ = LogOn("clerk");
  }
  void TearDown() override {
    pClerk_.reset();
    Road::TearDown();
    core()->oTrack.term(&core()->oTrack);
  }
  // Writes through the area's put with no session and no transaction. Only the volume's update
  // time is set, and it becomes the event's stamp.
  void Seed(const char* psCustomer, const Event& e) {
    KADUVOLS oVolume{};
    oVolume.update.time.tv_sec = htole32(e.nTime);
    const KADUVOLSKey oKey = VolumeKey(psCustomer, "LTO", e.psSerial);
    KADU10TRACK_CONTROL* p = &core()->oTrack;
    ASSERT_EQ(p->put(p, core(), nullptr, e.nEvent, &oKey, &e.oFrom, &e.oTo, &oVolume, nullptr), 0);
  }
  template <class Item>
  std::vector<Item> Items(const tcptest::Reply& r) {
    EXPECT_EQ(r.aPayload.size() % sizeof(Item), 0u);
    std::vector<Item> a(r.aPayload.size() / sizeof(Item));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(Item));
    return a;
  }
  // Asks for customer AB, media LTO, from nFrom to nTo seconds, little-endian.
  tcptest::Reply ByDate(uint32_t nFrom, uint32_t nTo) {
    KADUHISTORYWINDOW o{{'A', 'B'}, {'L', 'T', 'O'}, htole32(nFrom), htole32(nTo)};
    return pClerk_->Call(KADU10_SRVREQ_LISTTRACKBYDATE, BytesOf(o));
  }
  // Stores a record that no layout reads (longer than a history record).
  void Corrupt(const KADUVOLSKey& oKey) {
    // 100 bytes, which the history layout cannot read.
    std::string s(100, 'x');
    KADUVOLSKey oKeyData = oKey;
    DBT k = {}, d = {};
    k.data = &oKeyData;
    k.size = sizeof(oKeyData);
    d.data = s.data();
    d.size = static_cast<uint32_t>(s.size());
    DB* pDB = core()->oTrack.pTrack;
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }

  std::unique_ptr<userroad::Client> pClerk_;
};

// The six SAME records come back by stamp, 500 through 2500. A volume with no history answers rc 0
// with no items.
TEST_F(HistoryRequests, ListTrackAnswersTheVolumesRecordsInHistoryOrder) {
  const tcptest::Reply r = pClerk_->Call(KADU10_SRVREQ_LISTTRACK, BytesOf(VolumeKey("AB", "LTO", "SAME")));
  ASSERT_EQ(r.oHead.rc, 0);
  EXPECT_EQ(r.oHead.itemlength, sizeof(KADUHISTORY));
  std::vector<uint32_t> aTimes;
  for (const KADUHISTORY& o : Items<KADUHISTORY>(r)) aTimes.push_back(letoh32(o.update.time.tv_sec));
  EXPECT_EQ(aTimes, (std::vector<uint32_t>{500, 900, 1100, 1200, 1300, 2500}));
  const tcptest::Reply oNone = pClerk_->Call(KADU10_SRVREQ_LISTTRACK, BytesOf(VolumeKey("AB", "LTO", "NONE")));
  EXPECT_EQ(oNone.oHead.rc, 0);
  EXPECT_EQ(oNone.oHead.itemcount, 0u);
  // Another customer's history needs that customer's access.
  EXPECT_NE(pClerk_->Code(KADU10_SRVREQ_LISTTRACK, BytesOf(VolumeKey("CD", "LTO", "ADDMOVE"))), 0);
}

// One table of expected entries per window. In 1000–2000, SAME starts at VLT 5 (its 900 move),
// ends at VLT 6 (1100), and counts the official move and the date change; its VLT 5 to VLT 6 move
// is not counted as an actual move. ADDMOVE counts its VLT to LIB move. DEL, added and deleted
// inside, counts one of each. LATE, which starts after 2000, is left out. After all history, each
// volume is reported at its last state with no counts.
TEST_F(HistoryRequests, ListLocationByDateReportsEachWindow) {
  struct Wanted {
    const char* psSerial;
    uint32_t nFlags;
    KADUCOORD oStart;
    uint32_t nStartTime;
    KADUCOORD oEnd;
    uint32_t nEndTime, nAdded, nDeleted, nActual, nOfficial, nDates;
  };
  struct Case {
    const char* psWhat;
    uint32_t nFrom, nTo;
    std::vector<Wanted> aEntries;  // in key order
  };
  const Case aCases[] = {
      {"the window 1000-2000",
       1000,
       2000,
       {{"ADDMOVE", KADUHISTORYENTRY_NOLOCATION, {}, 500, Coord("LIB", 2), 1500, 0, 0, 1, 0, 0},
        {"DEL", KADUHISTORYENTRY_DELETED | KADUHISTORYENTRY_NOLOCATION, {}, 0, {}, 1800, 1, 1, 0, 0, 0},
        {"SAME", 0, Coord("VLT", 5), 900, Coord("VLT", 6), 1100, 0, 0, 0, 1, 1}}},
      {"before all history", 0, 400, {}},
      {"after all history",
       3000,
       4000,
       {{"ADDMOVE", 0, Coord("LIB", 2), 1500, Coord("LIB", 2), 1500, 0, 0, 0, 0, 0},
        {"DEL", KADUHISTORYENTRY_DELETED, Coord("VLT", 1), 1800, Coord("VLT", 1), 1800, 0, 0, 0, 0, 0},
        {"LATE", KADUHISTORYENTRY_NOLOCATION, {}, 2500, {}, 2500, 0, 0, 0, 0, 0},
        {"SAME", KADUHISTORYENTRY_DELETED, Coord("VLT", 6), 2500, Coord("VLT", 6), 2500, 0, 0, 0, 0, 0}}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psWhat);
    const tcptest::Reply r = ByDate(c.nFrom, c.nTo);
    ASSERT_EQ(r.oHead.rc, 0);
    const std::vector<KADUHISTORYENTRY> a = Items<KADUHISTORYENTRY>(r);
    ASSERT_EQ(a.size(), c.aEntries.size());
    for (size_t i = 0; i < a.size(); ++i) {
      const Wanted& w = c.aEntries[i];
      SCOPED_TRACE(w.psSerial);
      // Built on zero so unused bytes of each field compare equal. The whole entry is compared
      // byte for byte.
      KADUHISTORYENTRY o{};
      memcpy(o.customerID, "AB", 2);
      memcpy(o.mediaID, "LTO", 3);
      memcpy(o.volumeID, w.psSerial, strlen(w.psSerial));
      o.flags = htole32(w.nFlags);
      o.start = w.oStart;
      o.starttime = htole32(w.nStartTime);
      o.end = w.oEnd;
      o.endtime = htole32(w.nEndTime);
      o.additions = htole32(w.nAdded);
      o.deletions = htole32(w.nDeleted);
      o.actualmoves = htole32(w.nActual);
      o.officialmoves = htole32(w.nOfficial);
      o.datechanges = htole32(w.nDates);
      EXPECT_EQ(BytesOf(a[i]), BytesOf(o));
    }
  }
}

// The corrupt record sits among SAME's records.
TEST_F(HistoryRequests, AHistoryThatCannotBeReadAnswers56) {
  Corrupt(VolumeKey("AB", "LTO", "SAME"));
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_LISTTRACK, BytesOf(VolumeKey("AB", "LTO", "SAME"))),
            KADU10_SRVREP_DB_CURSOR_FAILED);
  // Not a report built from part of a volume's history.
  EXPECT_EQ(ByDate(1000, 2000).oHead.rc, KADU10_SRVREP_DB_CURSOR_FAILED);
  // Records of other volumes still list.
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_LISTTRACK, BytesOf(VolumeKey("AB", "LTO", "DEL"))), 0);
}

}  // namespace

// The client volume calls against the built KADU10 on a free loopback port,
// directly and through a CONNECT proxy: add, read, update and delete, the
// expiry date, the generic key, the absolute location, notes, the container
// behind a label, and the confirmation of a container's contents that
// completes the moves of the volumes inside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10VolumeCalls.h"
#include "kadu10/KADUBarcode.h"
#include "kadu10/KADUCatalog.h"
#include "kadu10/KADUNote.h"
#include "kadu10/KADUZone.h"
#include "libqel/fake_batch.h"
#include "libqel/tcp_proxy.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Repo;
using vtest::CopyText;
using vtest::Vol;

// Set as flags1 of every repository the fixture adds.
constexpr uint8_t kNoNext = 0x20;
// Only the VLT repositories get this in flags4, so in the container case it is sending C1 to VLT
// that marks V1 to V3 as moving too.
constexpr uint8_t kMove = 0x80;  // a container sent here takes its contents along
// SetUp seeds this user as confirm-only, with one access entry that gives read and write on
// customer ACME.
constexpr char kScanner[] = "scanner";  // may change only locations and flags
constexpr char kScannerPassword[] = "scanpw";

// Reads a fixed-size field that may have no NUL: it stops at the first NUL or after n bytes, so a
// name that fills its field, as "ZONE-NORTH" does, is still read in full.
std::string Text(const char* ps, size_t n) { return std::string(ps, strnlen(ps, n)); }

// Both the message type and the whole text must match; a message that merely contains s does not
// count.
bool Printed(const FakeBatch& o, int nType, const std::string& s) {
  for (const CapturedMessage& m : o.messages())
    if (m.nType == nType && m.sText == s) return true;
  return false;
}

// Copies the text KADU10StrError gives for the code into a std::string before the local buffer
// ends, so the expected messages follow whatever wording that call produces.
std::string ErrorText(uint32_t nCode) {
  char s[KADU10_STRERROR_SIZE];
  return KADU10StrError(nCode, s, sizeof(s));
}

// An API control logged on (as the administrator unless told), through its
// own one-tunnel proxy when asked; ended (and the tunnel checked) at scope end.
class Session {
 public:
  // nRC keeps the first nonzero result: logon is tried only when connect returned 0, and callers
  // assert nRC == 0 before using p.
  Session(uint16_t nPort, bool bProxy, const char* psUser = KADUUSER_BRINDLECOT,
          const char* psPassword = itest::kAdminPassword)
      : nPort_(nPort) {
    if (bProxy) {
      // The proxy answers the CONNECT with this status line and then relays to the server on
      // nPort.
      pProxy_ = std::make_unique<tcptest::Proxy>("HTTP/1.1 200 Connection established\r\n\r\n", nPort);
      // The variable is read by connect; it is unset right after, so later Sessions and the admin
      // client go directly unless they set it themselves.
      setenv("KADUSERVERPROXY", ("127.0.0.1:" + std::to_string(pProxy_->pListener->Port())).c_str(), 1);
    }
    p = KADU10API_Init(nullptr);
    p->pBatch = oBatch.get();  // the proxy is read only with a print target
    nRC = p->connect(p, "127.0.0.1", std::to_string(nPort).c_str());
    unsetenv("KADUSERVERPROXY");
    // Logs on as program 1.
    if (nRC == 0) nRC = p->logon(p, psUser, psPassword, 1, nullptr);
  }
  // The control is ended first, so the tunnel is closed before the listener is dropped and the
  // captured request is checked.
  ~Session() {
    p->term(p);
    if (pProxy_) {
      pProxy_->pListener.reset();  // the relay has ended
      // Proves the session really went through the proxy: the CONNECT line must name the server's
      // port.
      EXPECT_NE(pProxy_->sRequest.find("CONNECT 127.0.0.1:" + std::to_string(nPort_)), std::string::npos);
    }
  }
  // A copy would call term on the same control twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  FakeBatch oBatch;
  KADU10API_CONTROL* p = nullptr;
  // Stays -1 only if the constructor never reached connect.
  int nRC = -1;

 private:
  // Kept for the destructor's CONNECT check.
  uint16_t nPort_;
  std::unique_ptr<tcptest::Proxy> pProxy_;
};

// The bool parameter chooses the route: true runs each Session through its own proxy, false
// connects directly.
class ClientVolumeCalls : public vtest::VolumeServer, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    vtest::VolumeServer::SetUp();
    // A fatal failure in the base setup leaves no home to seed and no server to start.
    if (HasFatalFailure()) return;
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      // Starts from the default user and narrows it to confirm-only with a single access entry.
      KADUUSER oScanner = itest::User();
      oScanner.flags3 = KADUUSER_F3_CONFIRMONLY;
      oScanner.accesscount = 1;
      oScanner.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kScanner, oScanner, kScannerPassword));
    }
    // Clears client settings that may be inherited from the shell, so each case sees only the
    // variables it sets itself.
    for (const char* ps : {"KADUSERVERPROXY", "KADUNOMD5", "KADUUSERINHERIT", "KADUAPILOGDIR", "KADUUNQUALIFIEDVOLUME",
                           "KADULEVELNAMES", "KADUNOLEVELSLOT"})
      unsetenv(ps);
    ASSERT_NO_FATAL_FAILURE(Start());
    // The admin client sends raw requests outside the API under test: it builds the setup and
    // reads results back.
    a_ = Admin();
    itest::Client& c = *a_;
    ASSERT_EQ(AddCustomer(c, "ACME"), 0);
    // BOX is container media; LTO below is plain.
    ASSERT_EQ(AddMedia(c, "ACME", "BOX", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
    ASSERT_EQ(AddMedia(c, "ACME", "LTO"), 0);
    // Each media gets a deletable LIB and a VLT that carries contents along.
    for (const char* psMedia : {"BOX", "LTO"}) {
      ASSERT_EQ(AddRepository(c, "ACME", psMedia, "LIB", 100, [](KADUREPOSITORY* r) {
                  r->flags1 = kNoNext;
                  r->flags3 = 0x01;  // deletable
                }),
                0);
      ASSERT_EQ(AddRepository(c, "ACME", psMedia, "VLT", 100, [](KADUREPOSITORY* r) {
                  r->flags1 = kNoNext;
                  r->flags4 = kMove;
                }),
                0);
    }
    ASSERT_EQ(AddRepository(c, "ACME", "LTO", "OFF", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
    // The repositories above lie in zone 1, in levels of 10; RACK in zone 2,
    // which has no levels.
    ASSERT_EQ(AddRepository(c, "ACME", "LTO", "RACK", 100, [](KADUREPOSITORY* r) {
                r->flags1 = kNoNext;
                r->range[0].zone = htole32(2);
              }),
              0);
    // The zone numbers are handed out in order, so ZONE-NORTH must be added first to become zone
    // 1; RACK's range already names zone 2, which PLAIN becomes.
    ASSERT_EQ(AddZone("ZONE-NORTH", 10), 1u);  // a full name, no NUL
    ASSERT_EQ(AddZone("PLAIN", 0), 2u);
  }
  void TearDown() override {
    // The admin client is released before the base teardown runs.
    a_.reset();
    vtest::VolumeServer::TearDown();
  }

  // Slots run 1 to 100; levels holds the slots per level, where 0 means no levels. Fields are
  // stored little-endian. The return is the zone number the server puts in misc, or 0 when there
  // is no reply.
  uint32_t AddZone(const char* psName, uint32_t nSlotsPerLevel) {
    KADUZONEEx o{};
    o.rec.firstslot = static_cast<int32_t>(htole32(1));
    o.rec.lastslot = static_cast<int32_t>(htole32(100));
    o.rec.levels = htole32(nSlotsPerLevel);
    // Copies at most the field's size, so a name that fills it has no NUL.
    memcpy(o.rec.name, psName, strnlen(psName, sizeof(o.rec.name)));
    ReplyPtr p = a_->Send(KADU10_SRVREQ_PUTZONE, &o, sizeof(o));
    EXPECT_EQ(RC(p), 0);
    return p ? p->misc : 0;
  }
  // Sends the volume record as built; the result is only the reply code.
  uint8_t Add(const Vol& v) { return RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))); }
  // An update carries the key and the whole record, so callers read the record first and change
  // only what they need.
  uint8_t Update(const KADUVOLSKey& k, const KADUVOLS& r) {
    KADUVOLSEx x{};
    x.key = k;
    x.data = r;
    return RC(a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
  }
  // A catalog entry with its expiry date, and its extent on the volume.
  void Catalog(const KADUVOLSKey& k, const char* psName, QEL_DATE oExpiry) {
    auto pEntry = std::make_unique<KADUCATALOGENTRY>();
    // Zeroed first, so the name copied without its NUL ends in zeros and unset fields are 0.
    memset(pEntry.get(), 0, sizeof(*pEntry));
    memcpy(pEntry->customerID, k.customerID, sizeof(pEntry->customerID));
    pEntry->id = static_cast<int64_t>(htole64(1));
    memcpy(pEntry->name, psName, strlen(psName));
    pEntry->expiry = oExpiry;
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_PUTCATALOG, pEntry.get(), sizeof(*pEntry))), 0);
    // The extent ties entry id 1 to volume k, starting at 1.
    auto pExtent = std::make_unique<KADUCATALOGEXTENT>();
    memset(pExtent.get(), 0, sizeof(*pExtent));
    pExtent->volume = k;
    pExtent->id = pEntry->id;
    memcpy(pExtent->name, psName, strlen(psName));
    pExtent->first = htole16(1);
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_PUTCATALOGEXTENT, pExtent.get(), sizeof(*pExtent))), 0);
  }

  std::unique_ptr<itest::Client> a_;
};

}  // namespace

TEST_P(ClientVolumeCalls, AddGetUpdateDeleteAndTheLookUps) {
  const KADUVOLSKey oTape = Key("ACME", "LTO", "T1");
  Session s(nPort_, GetParam());
  ASSERT_EQ(s.nRC, 0);
  KADU10API_CONTROL* p = s.p;

  // Add with a first repository: all three locations there; without one
  // the server files the volume under its initial repository.
  KADUVOLS r{};
  ASSERT_EQ(KADU10VolumeHelper_AddVolume(p, "ACME", "LTO", "T1", "LIB", &r), 0);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_INFO, "Volume added OK"));
  for (const KADULOCATION& l : r.location) EXPECT_EQ(Repo(l.co), "LIB");
  ASSERT_EQ(KADU10VolumeHelper_AddVolume(p, "ACME", "LTO", "T2", nullptr, &r), 0);
  for (const KADULOCATION& l : r.location) EXPECT_EQ(Repo(l.co), "INIT");
  // Adding an existing serial fails, and the failure is printed as info, not as an error.
  EXPECT_EQ(KADU10VolumeHelper_AddVolume(p, "ACME", "LTO", "T1", "LIB", &r), KADU10_SRVREP_VOLSER_ALREADY_KNOWN);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_INFO, "Volume add failed: " + ErrorText(KADU10_SRVREP_VOLSER_ALREADY_KNOWN)));

  // Read, change the official slot, read again: the move is pending.
  ASSERT_EQ(KADU10VolumeHelper_GetVolume(p, "ACME", "LTO", "T1", &r), 0);
  KADUVOLSEx x{};
  x.key = oTape;
  x.data = r;
  // Changing the official slot to 12 leaves the actual one behind, so the volume gets MOVEINT.
  x.data.location[KADUVOLS_LOCATION_OFFICIAL].co.slot = htole32(12);
  ASSERT_EQ(KADU10VolumeHelper_UpdateVolume(p, &x), 0);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_INFO, "Volume (ACME.LTO.T1) updated OK"));
  ASSERT_EQ(KADU10VolumeHelper_GetVolume(p, "ACME", "LTO", "T1", &r), 0);
  EXPECT_EQ(le32toh(r.location[KADUVOLS_LOCATION_OFFICIAL].co.slot), 12u);
  EXPECT_NE(vtest::FlagsOf(r) & KADUVOLFLAGS_MOVEINT, 0u);
  x.data = r;
  // An unknown repository in the official location is refused.
  CopyText(x.data.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, "NOPE", 4);
  EXPECT_NE(KADU10VolumeHelper_UpdateVolume(p, &x), 0);

  // Delete, after which the read fails and says which volume.
  EXPECT_EQ(KADU10VolumeHelper_DeleteVolume(p, "ACME", "LTO", "T2"), 0);
  EXPECT_EQ(KADU10VolumeHelper_DeleteVolume(p, "ACME", "LTO", "T2"), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_ERROR,
                      "Delete of Volume failed (ACME.LTO.T2): " + ErrorText(KADU10_SRVREP_UNKNOWN_VOLUMEID)));
  // A failed read must leave the caller's record byte for byte as it was.
  KADUVOLS oUntouched = r;
  EXPECT_EQ(KADU10VolumeHelper_GetVolume(p, "ACME", "LTO", "T2", &r), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(memcmp(&r, &oUntouched, sizeof(r)), 0);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_ERROR,
                      "Read of Volume failed (ACME.LTO.T2): " + ErrorText(KADU10_SRVREP_UNKNOWN_VOLUMEID)));

  // The generic key names the media type.
  KADUVOLSKey oFound{};
  // Only the customer and serial are given; the key that comes back fills in the media, here LTO.
  ASSERT_EQ(KADU10VolumeHelper_GetGenericVolume(p, "ACME", "T1", &oFound), 0);
  EXPECT_EQ(memcmp(&oFound, &oTape, sizeof(oFound)), 0);
  EXPECT_NE(KADU10VolumeHelper_GetGenericVolume(p, "ACME", "T9", &oFound), 0);

  // A note lands on the volume.
  EXPECT_EQ(KADU10API_AddNote(p, "ACME", "LTO", "T1", "cleaned twice"), 0);
  ReplyPtr pNotes = a_->Send(KADU10_SRVREQ_LISTNOTES, &oTape, sizeof(oTape));
  ASSERT_TRUE(pNotes);
  ASSERT_EQ(pNotes->rc, 0);
  ASSERT_EQ(pNotes->var.length, sizeof(KADUNOTE));
  KADUNOTE oNote;
  memcpy(&oNote, pNotes->var.address, sizeof(oNote));
  EXPECT_EQ(Text(oNote.note, sizeof(oNote.note)), "cleaned twice");
  EXPECT_EQ(Text(oNote.update.userid, sizeof(oNote.update.userid)), KADUUSER_BRINDLECOT);
}

TEST_P(ClientVolumeCalls, ExpiryAndAbsoluteLocation) {
  // T1 lies in LIB at slot 12 (zone 1), T2 in RACK at slot 7 (zone 2), and T3 in LIB with no slot.
  ASSERT_EQ(Add(Vol("ACME", "LTO", "T1").Rest("LIB", 12)), 0);
  ASSERT_EQ(Add(Vol("ACME", "LTO", "T2").Rest("RACK", 7)), 0);
  ASSERT_EQ(Add(Vol("ACME", "LTO", "T3").Rest("LIB", 0)), 0);
  const QEL_DATE oExpiry = vtest::Date(2027, 3, 3);
  ASSERT_NO_FATAL_FAILURE(Catalog(Key("ACME", "LTO", "T1"), "DS.BACKUP", oExpiry));
  Session s(nPort_, GetParam());
  ASSERT_EQ(s.nRC, 0);
  KADU10API_CONTROL* p = s.p;

  QEL_DATE oDate{};
  EXPECT_EQ(KADU10VolumeHelper_GetVolumeExpiry(p, "ACME", "LTO", "T1", &oDate), 0);
  EXPECT_EQ(oDate.nWord, oExpiry.nWord);
  EXPECT_EQ(KADU10VolumeHelper_GetVolumeExpiry(p, "ZZZZ", "LTO", "T1", &oDate), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(oDate.nWord, 0u) << "0 on failure";

  // Slot 12 of zone 1 in levels of 10: level 2, position 2.
  KADUABSLOC oLoc{};
  char sText[32];
  ASSERT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(p, "ACME", "LTO", "T1", &oLoc, sText, sizeof(sText)), 0);
  // Slots in levels come back negated: the level goes in the high 16 bits and the position in the
  // low ones, so -(2*65536+2) = -131074. A zone without levels keeps the plain slot, as T2's 7
  // shows.
  EXPECT_EQ(oLoc.vslot, -(2 * 65536 + 2));
  EXPECT_STREQ(sText, "ZONE-NORTH [2.2]");
  ASSERT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(p, "ACME", "LTO", "T2", &oLoc, sText, sizeof(sText)), 0);
  EXPECT_EQ(oLoc.vslot, 7);
  EXPECT_STREQ(sText, "PLAIN [7]");
  ASSERT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(p, "ACME", "LTO", "T3", &oLoc, sText, sizeof(sText)), 0);
  EXPECT_STREQ(sText, "No-Alloc") << "no slot: the zone text alone";
  EXPECT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(p, "ACME", "LTO", "T9", &oLoc, sText, sizeof(sText)),
            KADU10_SRVREP_UNKNOWN_VOLUMEID);
  // On failure the zone ID is left empty.
  EXPECT_EQ(Text(oLoc.zoneID, sizeof(oLoc.zoneID)), "");
}

TEST_P(ClientVolumeCalls, ContainerFromItsLabelAndConfirmationOfItsContents) {
  const KADUVOLSKey oBox = Key("ACME", "BOX", "C1");
  ASSERT_EQ(Add(Vol("ACME", "BOX", "C1").Rest("LIB", 1)), 0);
  const char* aSerials[] = {"V1", "V2", "V3"};
  for (uint32_t i = 0; i < 3; ++i) {
    const KADUVOLSKey k = Key("ACME", "LTO", aSerials[i]);
    // V1 to V3 take LIB slots 2, 3 and 4, then are put into container 1 by an update.
    ASSERT_EQ(Add(Vol("ACME", "LTO", aSerials[i]).Rest("LIB", 2 + i)), 0);
    KADUVOLS r = Get(*a_, k);
    r.containerno = htole32(1);
    ASSERT_EQ(Update(k, r), 0);
  }
  // The container goes to the vault and takes its contents along; then V3
  // alone is sent elsewhere.
  KADUVOLS r = Get(*a_, oBox);
  // C1 itself holds container number 1, which is the number the label lookup and
  // GetContainerAsString resolve to it.
  ASSERT_EQ(le32toh(r.containerno), 1u);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  ASSERT_EQ(Update(oBox, r), 0);
  r = Get(*a_, Key("ACME", "LTO", "V3"));
  // V3 is redirected to OFF slot 9, while V1 and V2 keep the move to VLT that C1 gave them.
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'O', 'F', 'F', 0}, htole32(9)};
  ASSERT_EQ(Update(Key("ACME", "LTO", "V3"), r), 0);
  for (const char* ps : aSerials) {
    const KADUVOLS o = Get(*a_, Key("ACME", "LTO", ps));
    ASSERT_NE(vtest::FlagsOf(o) & KADUVOLFLAGS_MOVEREQ, 0u) << ps;
    ASSERT_EQ(le32toh(o.containerno), 1u) << ps;
  }

  // The one who scans the container in may change only locations and flags.
  Session s(nPort_, GetParam(), kScanner, kScannerPassword);
  ASSERT_EQ(s.nRC, 0);
  KADU10API_CONTROL* p = s.p;
  KADU10_BARCODEHELPER_CONTROL oHelper;
  // Returns 1 on success.
  ASSERT_EQ(KADU10BarcodeHelper_Init(&oHelper, p, s.oBatch.get()), 1);
  struct LabelCase {
    const char* psLabel;
    int nResult;
    uint32_t nContainer;
    const char* psReason;
  } const kLabels[] = {
      {"ACME.BOX.C1", 1, 1, ""},
      {"ACME.LTO.V1", 0, 7, "Volume is not a container: ACME.LTO.V1"},
      {"ACME.BOX.C9", 0, 7, "Failed to lookup container: ACME.BOX.C9"},
      {"ZZZZ.BOX.C1", 0, 7, "Failed to parse the barcode of a of a container"},
      {"NONE", 1, 0, ""},
  };
  for (const LabelCase& k : kLabels) {
    KADU10BARCODERAW oLabel{};
    memcpy(oLabel.sLabel, k.psLabel, strlen(k.psLabel));
    // n starts at 7, so the table can tell a failed lookup, which leaves n alone, from one that
    // sets it. "NONE" succeeds and yields container 0.
    uint32_t n = 7;
    char sReason[64] = "";
    EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, sReason), k.nResult) << k.psLabel;
    EXPECT_EQ(n, k.nContainer) << k.psLabel;
    EXPECT_STREQ(sReason, k.psReason);
  }
  oHelper.term(&oHelper);
  EXPECT_STREQ(KADU10API_GetContainerAsString(p, 1), "ACME.BOX.C1");
  EXPECT_STREQ(KADU10API_GetContainerAsString(p, 5), "None");

  // Two of the three move to the vault; the scan there completes their moves.
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(p, 1, "VLT"), 2);
  EXPECT_TRUE(Printed(s.oBatch, QELBATCH_PRINT_NOTICE, "Skipping Volume as it is not moving to OFF and not VLT"));
  for (const char* ps : {"V1", "V2"}) {
    const KADUVOLS o = Get(*a_, Key("ACME", "LTO", ps));
    EXPECT_EQ(Repo(o.location[KADUVOLS_LOCATION_ACTUAL].co), "VLT") << ps;
    // After confirmation the actual location equals the official one, MOVEREQ is cleared and
    // CONFIRMED is set.
    EXPECT_EQ(memcmp(&o.location[KADUVOLS_LOCATION_ACTUAL].co, &o.location[KADUVOLS_LOCATION_OFFICIAL].co,
                     sizeof(KADUCOORD)),
              0)
        << ps;
    EXPECT_EQ(vtest::FlagsOf(o) & KADUVOLFLAGS_MOVEREQ, 0u) << ps;
    EXPECT_NE(vtest::FlagsOf(o) & KADUVOLFLAGS_CONFIRMED, 0u) << ps;
  }
  const KADUVOLS oElsewhere = Get(*a_, Key("ACME", "LTO", "V3"));
  // V3 is still actually in LIB with its move request pending.
  EXPECT_EQ(Repo(oElsewhere.location[KADUVOLS_LOCATION_ACTUAL].co), "LIB");
  EXPECT_NE(vtest::FlagsOf(oElsewhere) & KADUVOLFLAGS_MOVEREQ, 0u);
  // Nothing moves any more: a second confirmation finds nothing to do.
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(p, 1, "VLT"), 0);
}

// The cases are named Direct and Proxy after the parameter.
INSTANTIATE_TEST_SUITE_P(DirectAndThroughProxy, ClientVolumeCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& o) { return o.param ? "Proxy" : "Direct"; });

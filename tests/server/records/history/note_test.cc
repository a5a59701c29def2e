// Notes through the server's road on a real database: notes kept in the
// order added with the server's stamp, stored without the unused tail of
// their text, notes of the older layout converted as they are listed, and
// the 56 of notes that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "kadu10/KADUNote.h"
#include "records/history/KADU10Note.h"
#include "server/records/history/volume_keys.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

KADUNOTEEx NoteArg(const KADUVOLSKey& oKey, const std::string& sText, uint32_t nFlags = 0) {
  KADUNOTEEx o{};
  o.key = oKey;
  o.data.flags = htole32(nFlags);
  o.data.session = {htole32(1), htole32(2), htole32(3)};
  memcpy(o.data.note, sText.data(), std::min(sText.size(), sizeof(o.data.note)));
  return o;
}

class Notes : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10NoteControl_Init(&core()->oNote, &core()->oDB), 1);
    KADUUSEREx o = UserArg("clerk", "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = KADUACCESSENTRY{{'A', 'B'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
    ASSERT_NO_FATAL_FAILURE(Store(o));
    pClerk_ = LogOn("clerk");
  }
  void TearDown() override {
    pClerk_.reset();
    Road::TearDown();
    core()->oNote.term(&core()->oNote);
  }
  std::vector<KADUNOTE> List(const KADUVOLSKey& oKey, uint8_t nExpect = 0) {
    tcptest::Reply r = pClerk_->Call(KADU10_SRVREQ_LISTNOTES, BytesOf(oKey));
    EXPECT_EQ(r.oHead.rc, nExpect);
    std::vector<KADUNOTE> a(r.aPayload.size() / sizeof(KADUNOTE));
    EXPECT_EQ(r.aPayload.size() % sizeof(KADUNOTE), 0u);
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(KADUNOTE));
    return a;
  }
  std::vector<size_t> StoredSizes(const KADUVOLSKey& oKey) {
    std::vector<size_t> a;
    for (const auto& [k, d] : Dump(core()->oNote.pNote))
      if (k == BytesOf(oKey)) a.push_back(d.size());
    return a;
  }
  void StoreRaw(const KADUVOLSKey& oKey, const void* pData, uint32_t nSize) {
    KADUVOLSKey oKeyData = oKey;
    DBT k = {}, d = {};
    k.data = &oKeyData;
    k.size = sizeof(oKeyData);
    d.data = const_cast<void*>(pData);
    d.size = nSize;
    DB* pDB = core()->oNote.pNote;
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }

  const KADUVOLSKey oVolume_ = VolumeKey("AB", "LTO", "V00001");
  std::unique_ptr<userroad::Client> pClerk_;
};

TEST_F(Notes, NotesListInTheOrderAddedWithTheServersStamp) {
  timeval32 oBefore;  // the server's own clock: time() may trail it by a tick
  QELTimeTOD(&oBefore);
  const uint32_t tBefore = oBefore.tv_sec;
  const std::string sFull(256, 'f');  // fills the field, no NUL
  for (const std::string& s : {std::string("second thoughts"), std::string("first"), sFull, std::string()})
    ASSERT_EQ(pClerk_->Code(KADU10_SRVREQ_ADDNOTE, BytesOf(NoteArg(oVolume_, s, 0x0105))), 0) << s;
  const std::vector<KADUNOTE> a = List(oVolume_);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(std::string(a[0].note), "second thoughts");
  EXPECT_EQ(std::string(a[1].note), "first");
  EXPECT_EQ(std::string(a[2].note, sizeof(a[2].note)), sFull);
  EXPECT_EQ(a[3].note[0], '\0');
  for (const KADUNOTE& o : a) {
    EXPECT_EQ(letoh32(o.flags), 0x0105u | KADUNOTEFLAGS_EXTENDED);
    EXPECT_EQ(std::string(o.update.userid, 5), "clerk");
    EXPECT_GE(letoh32(o.update.time.tv_sec), tBefore);
    EXPECT_EQ(letoh32(o.session.transaction), 3u);
  }
  // Stored without the unused tail of the text: an empty text is 60 bytes.
  EXPECT_EQ(StoredSizes(oVolume_), (std::vector<size_t>{60 + 15, 60 + 5, 60 + 256, 60}));
  EXPECT_TRUE(List(VolumeKey("AB", "LTO", "V00002")).empty());
}

TEST_F(Notes, AKeyIsCutAtTheEndOfEachField) {
  KADUNOTEEx o = NoteArg(oVolume_, "padded");
  memcpy(o.key.volumeID + 7, "\0zz", 3);  // "V00001" then NUL, then noise
  ASSERT_EQ(pClerk_->Code(KADU10_SRVREQ_ADDNOTE, BytesOf(o)), 0);
  EXPECT_EQ(List(oVolume_).size(), 1u);
}

TEST_F(Notes, ANoteOfTheOlderLayoutListsConverted) {
  // Text at offset 48, no session, no extended flag; stored at its length.
  uint8_t aOld[48 + 12] = {};
  const uint32_t nFlags = htole32(0x0003);
  memcpy(aOld + 36, &nFlags, 4);
  memcpy(aOld + 48, "an old note!", 12);
  StoreRaw(oVolume_, aOld, sizeof(aOld));
  ASSERT_EQ(pClerk_->Code(KADU10_SRVREQ_ADDNOTE, BytesOf(NoteArg(oVolume_, "new"))), 0);
  const std::vector<KADUNOTE> a = List(oVolume_);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(std::string(a[0].note), "an old note!");
  EXPECT_EQ(BytesOf(a[0].session), Bytes(12, 0));
  EXPECT_EQ(letoh32(a[0].flags), 3u);
  EXPECT_EQ(std::string(a[1].note), "new");
  EXPECT_EQ(letoh32(a[1].session.client), 2u);
}

TEST_F(Notes, NotesThatCannotBeReadAnswer56) {
  ASSERT_EQ(pClerk_->Code(KADU10_SRVREQ_ADDNOTE, BytesOf(NoteArg(oVolume_, "kept"))), 0);
  const std::string sLong(400, 'x');
  StoreRaw(oVolume_, sLong.data(), static_cast<uint32_t>(sLong.size()));
  List(oVolume_, KADU10_SRVREP_DB_CURSOR_FAILED);
  // No database to open a cursor on.
  DB* pSaved = core()->oNote.pNote;
  core()->oNote.pNote = nullptr;
  List(VolumeKey("AB", "LTO", "V00002"), KADU10_SRVREP_DB_CURSOR_FAILED);
  core()->oNote.pNote = pSaved;
}

}  // namespace

// Favorites through the server's road on a real database: always the
// session's own, a duplicate refused, a missing one on delete, the list
// limited to what the user may read now, and the check the volume reads
// make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUFavorite.h"
#include "records/history/KADU10Favorite.h"
#include "server/records/history/volume_keys.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// Copies the user ID up to 16 bytes, with no NUL at 16, and the text up to the field's size; the
// rest stays zero. Any user ID may be passed, so a test can send another user's.
KADUFAVORITE Element(const char* psUserID, const KADUVOLSKey& oKey, const std::string& sText) {
  KADUFAVORITE o{};
  memcpy(o.key.userID, psUserID, strnlen(psUserID, 16));
  o.key.volume = oKey;
  memcpy(o.data.text, sText.data(), std::min(sText.size(), sizeof(o.data.text)));
  return o;
}

// Logged on to change anna's access through UPDATEUSER.
constexpr char kAdmin[] = "brindlecot";

// anna and bert both get read, write and alter on customer AB, but only read and write on CD. Only
// anna is logged on here.
class Favorites : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10FavoriteControl_Init(&core()->oFavorite, &core()->oDB), 1);
    for (const char* psID : {"anna", "bert"}) {
      KADUUSEREx o = UserArg(psID, "", 3);
      o.user.accesscount = 2;
      o.user.access[0] = KADUACCESSENTRY{{'A', 'B'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER};
      o.user.access[1] = KADUACCESSENTRY{{'C', 'D'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
      ASSERT_NO_FATAL_FAILURE(Store(o));
    }
    pAnna_ = LogOn("anna");
  }
  void TearDown() override {
    pAnna_.reset();
    Road::TearDown();
    core()->oFavorite.term(&core()->oFavorite);
  }
  tcptest::Reply List(userroad::Client& c) { return c.Call(KADU10_SRVREQ_LISTFAVORITE); }
  // The payload must hold whole KADUFAVORITE records. An empty payload gives an empty vector
  // without a memcpy.
  std::vector<KADUFAVORITE> Items(const tcptest::Reply& r) {
    EXPECT_EQ(r.aPayload.size() % sizeof(KADUFAVORITE), 0u);
    std::vector<KADUFAVORITE> a(r.aPayload.size() / sizeof(KADUFAVORITE));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(KADUFAVORITE));
    return a;
  }
  // Calls the area directly, outside the network road: 1 when the user has the favorite, 0 when
  // not.
  int Check(const char* psUserID, const KADUVOLSKey& o) {
    KADU10FAVORITE_CONTROL* p = &core()->oFavorite;
    return p->check(p, psUserID, o.customerID, o.mediaID, o.volumeID);
  }

  const KADUVOLSKey oAB_ = VolumeKey("AB", "LTO", "V00001");
  const KADUVOLSKey oCD_ = VolumeKey("CD", "LTO", "V00002");
  std::unique_ptr<userroad::Client> pAnna_;
};

TEST_F(Favorites, AFavoriteIsAlwaysTheSessionsOwn) {
  // 256 bytes fill the text field with no NUL.
  const std::string sFull(256, 't');
  // Sent with bert's user ID, yet the checks below find it under anna only.
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("bert", oAB_, sFull))), 0);
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oCD_, ""))), 0);
  EXPECT_EQ(Check("anna", oAB_), 1);
  EXPECT_EQ(Check("bert", oAB_), 0);
  EXPECT_EQ(Check("anna", VolumeKey("AB", "LTO", "V00009")), 0);
  // Stored as the key and the stamp plus the text's own length.
  std::vector<size_t> aSizes;
  // With sizes 36 + 256 and 36, a full text is stored as 292 bytes and an empty text as 36. AB's
  // record comes first in the dump, then CD's.
  for (const auto& [k, d] : Dump(core()->oFavorite.pFavorite)) aSizes.push_back(d.size());
  EXPECT_EQ(aSizes, (std::vector<size_t>{36 + 256, 36}));

  const tcptest::Reply r = List(*pAnna_);
  ASSERT_EQ(r.oHead.rc, 0);
  const std::vector<KADUFAVORITE> a = Items(r);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(std::string(a[0].key.userID, 4), "anna");
  EXPECT_EQ(BytesOf(a[0].key.volume), BytesOf(oAB_));
  // The list returns the full 256-byte field, so the stored length does not cut the text.
  EXPECT_EQ(std::string(a[0].data.text, sizeof(a[0].data.text)), sFull);
  EXPECT_EQ(std::string(a[0].data.update.userid, 4), "anna");
  EXPECT_EQ(BytesOf(a[1].key.volume), BytesOf(oCD_));
  EXPECT_EQ(Bytes(a[1].data.text, a[1].data.text + 256), Bytes(256, 0));
  // Another user sees none of them.
  auto pBert = LogOn("bert");
  const tcptest::Reply oBert = List(*pBert);
  EXPECT_EQ(oBert.oHead.rc, 0);
  EXPECT_EQ(oBert.oHead.itemcount, 0u);
}

TEST_F(Favorites, DuplicatesAndMissingFavoritesAreRefused) {
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oAB_, "one"))), 0);
  EXPECT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oAB_, "two"))),
            KADU10_SRVREP_VOLSER_ALREADY_KNOWN);
  // "one" is shorter than the field, so the list's zero padding ends the string. The refused
  // duplicate did not replace it.
  EXPECT_EQ(std::string(Items(List(*pAnna_))[0].data.text), "one");
  EXPECT_EQ(pAnna_->Code(KADU10_SRVREQ_DELETEFAVORITE, BytesOf(oAB_)), 0);
  EXPECT_EQ(Check("anna", oAB_), 0);
  // A second delete finds nothing and answers DB_READ_FAILED.
  EXPECT_EQ(pAnna_->Code(KADU10_SRVREQ_DELETEFAVORITE, BytesOf(oAB_)), KADU10_SRVREP_DB_READ_FAILED);
  // Deleting needs alter access to the customer, which anna lacks for CD.
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oCD_, ""))), 0);
  // Refused, and the favorite stays, as Check shows next.
  EXPECT_NE(pAnna_->Code(KADU10_SRVREQ_DELETEFAVORITE, BytesOf(oCD_)), 0);
  EXPECT_EQ(Check("anna", oCD_), 1);
}

TEST_F(Favorites, FavoritesTheUserMayNoLongerReadAreLeftOutAndCounted) {
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oAB_, ""))), 0);
  ASSERT_EQ(pAnna_->Code(KADU10_SRVREQ_ADDFAVORITE, BytesOf(Element("anna", oCD_, ""))), 0);
  auto pAdmin = LogOn(kAdmin);
  KADUUSEREx o = {};
  memcpy(o.userID, "anna", 4);
  // Starts from the stored record. accesscount 1 leaves only the AB entry, and the CD entry is
  // cleared as well.
  o.user = Stored("anna");
  o.user.accesscount = 1;
  o.user.access[1] = {};
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), 0);
  // The list comes from a new session opened after the update, not from pAnna_.
  auto pAnna = LogOn("anna");
  const tcptest::Reply r = List(*pAnna);
  ASSERT_EQ(r.oHead.rc, 0);
  const std::vector<KADUFAVORITE> a = Items(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(BytesOf(a[0].key.volume), BytesOf(oAB_));
  // The CD favorite is left out of the payload but counted in itemexcluded.
  EXPECT_EQ(r.oHead.itemexcluded, 1u);
}

TEST_F(Favorites, AFavoriteListThatCannotBeReadAnswers56) {
  DB* pSaved = core()->oFavorite.pFavorite;
  // With no database handle the list answers DB_CURSOR_FAILED. The handle is restored afterwards
  // so TearDown's term closes it.
  core()->oFavorite.pFavorite = nullptr;
  EXPECT_EQ(List(*pAnna_).oHead.rc, KADU10_SRVREP_DB_CURSOR_FAILED);
  core()->oFavorite.pFavorite = pSaved;
}

}  // namespace

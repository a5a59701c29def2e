// Renaming a volume that carries attributes, through the real server: a
// unique value moves with its volume instead of clashing with itself, and
// a clash with another volume still leaves everything where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "integration/volume_support.h"
#include "kadu10/KADUAttribute.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Vol;

// This repository flag is given to both LIB repositories and is passed as it stands.
constexpr uint8_t kNoNext = 0x20;
// Prepare declares kUnique unique. kPlain and kDescription get no type entry.
constexpr uint32_t kUnique = 5, kPlain = 9, kDescription = 0;

// Two keys of 4 + 4 + 10 bytes each; the assert pins the 36 bytes with no padding between them.
struct RenameArg {
  KADUVOLSKey oldkey;
  KADUVOLSKey newkey;
};
static_assert(sizeof(RenameArg) == 36);

class RenameAttributes : public vtest::VolumeServer {
 protected:
  // Each media type gets a 100-slot LIB, so volumes can be added under either. The type entry for
  // number n sits at index n - 1, so kUnique's entry is index 4.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "CUST"), 0);
    for (const char* psMedia : {"LTO", "DLT"}) {
      ASSERT_EQ(AddMedia(*a_, "CUST", psMedia), 0);
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
    }
    // The table is zeroed, so no other attribute number gets a kind.
    auto pTypes = std::make_unique<KADUATTRIBUTETYPEPUT>();
    memset(pTypes.get(), 0, sizeof(*pTypes));
    memcpy(pTypes->customerID, "CUST", 4);
    pTypes->table.entry[kUnique - 1].flags = KADUATTRIBUTE_KIND_UNIQUE << KADUATTRIBUTETYPE_KINDSHIFT;
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_PUTATTRIBUTETYPE, pTypes.get(), sizeof(*pTypes))), 0);
  }
  uint8_t AddVolume(const KADUVOLSKey& k, uint32_t nSlot) {
    Vol v("", "", "");
    v.x.key = k;
    v.Rest("LIB", nSlot);
    return RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x)));
  }
  // PUTATTRIBUTE: the reply, whose item names the holder of a unique value.
  ReplyPtr Put(const KADUVOLSKey& k, uint32_t nNumber, const char* psValue) {
    KADUATTRIBUTEPUT o{};
    o.key.volume = k;
    o.key.number = htole32(nNumber);
    // The record is zeroed first, so shorter values end in NULs. The empty value at the end of the
    // first test releases the unique value.
    memcpy(o.record.value, psValue, strlen(psValue));
    return a_->Send(KADU10_SRVREQ_PUTATTRIBUTE, &o, sizeof(o));
  }
  // GETATTRIBUTE: the value, or nothing when the reply is not 0.
  std::string Value(const KADUVOLSKey& k, uint32_t nNumber) {
    KADUATTRIBUTEKEY o{};
    o.volume = k;
    o.number = htole32(nNumber);
    ReplyPtr p = a_->Send(KADU10_SRVREQ_GETATTRIBUTE, &o, sizeof(o));
    // The code in brackets never equals a stored value and shows the code in the failure message.
    if (RC(p) != 0) return "(" + std::to_string(RC(p)) + ")";
    KADUATTRIBUTE r{};
    // Copies no more than the reply holds or the record can take.
    memcpy(&r, p->var.address, std::min<size_t>(p->var.length, sizeof(r)));
    return std::string(r.value, strnlen(r.value, sizeof(r.value)));
  }
  uint8_t Rename(const KADUVOLSKey& o, const KADUVOLSKey& n) {
    const RenameArg a{o, n};
    return RC(a_->Send(KADU10_SRVREQ_RENAMEVOLUME, &a, sizeof(a)));
  }
  // The serials LISTATTRIBUTE gives for one number of CUST's media type.
  std::vector<std::string> Holders(const char* psMedia, uint32_t nNumber) {
    KADUATTRIBUTELISTARG o{};
    memcpy(o.customerID, "CUST", 4);
    vtest::CopyText(o.mediaID, psMedia, 4);
    o.number = htole32(nNumber);
    ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTATTRIBUTE, &o, sizeof(o));
    std::vector<std::string> a;
    EXPECT_EQ(RC(p), 0);
    if (RC(p) != 0) return a;
    // Only whole items are read; a trailing partial item is skipped.
    for (uint32_t i = 0; i + sizeof(KADUATTRIBUTEITEM) <= p->var.length; i += sizeof(KADUATTRIBUTEITEM)) {
      KADUATTRIBUTEITEM oItem;
      memcpy(&oItem, static_cast<const uint8_t*>(p->var.address) + i, sizeof(oItem));
      a.emplace_back(oItem.volumeID, strnlen(oItem.volumeID, sizeof(oItem.volumeID)));
    }
    return a;
  }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(RenameAttributes, AUniqueValueMovesWithItsVolumeWithinTheSameMediaType) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey k = Key("CUST", "LTO", "OLD"), n = Key("CUST", "LTO", "NEW");
  ASSERT_EQ(AddVolume(k, 1), 0);
  ASSERT_EQ(RC(Put(k, kUnique, "ONE-OF-A-KIND")), 0);
  ASSERT_EQ(RC(Put(k, kPlain, "plain value")), 0);
  ASSERT_EQ(RC(Put(k, kDescription, "the description")), 0);

  // All three values follow the rename, reads under the old key fail, and LISTATTRIBUTE names only
  // NEW.
  ASSERT_EQ(Rename(k, n), 0);
  EXPECT_EQ(Value(n, kUnique), "ONE-OF-A-KIND");
  EXPECT_EQ(Value(n, kPlain), "plain value");
  EXPECT_EQ(Value(n, kDescription), "the description");
  for (uint32_t nNumber : {kUnique, kPlain, kDescription})
    EXPECT_EQ(Value(k, nNumber), "(" + std::to_string(KADU10_SRVREP_DB_READ_FAILED) + ")") << nNumber;
  EXPECT_EQ(Holders("LTO", kUnique), std::vector<std::string>{"NEW"});
  EXPECT_EQ(Holders("LTO", kPlain), std::vector<std::string>{"NEW"});

  // The unique index names the new key, and only it.
  const KADUVOLSKey o = Key("CUST", "LTO", "OTHER");
  ASSERT_EQ(AddVolume(o, 2), 0);
  ReplyPtr p = Put(o, kUnique, "ONE-OF-A-KIND");
  // Another LTO volume asking for the same unique value is refused. The reply's item is the key
  // holding the value, which must be NEW, not OLD.
  ASSERT_EQ(RC(p), 135);
  ASSERT_EQ(p->var.length, sizeof(KADUVOLSKey));
  EXPECT_EQ(memcmp(p->var.address, &n, sizeof(n)), 0);
  ASSERT_EQ(RC(Put(n, kUnique, "")), 0);
  EXPECT_EQ(RC(Put(o, kUnique, "ONE-OF-A-KIND")), 0) << "no holder is left once the new key gives it up";
  EXPECT_EQ(Holders("LTO", kUnique), std::vector<std::string>{"OTHER"});
}

TEST_F(RenameAttributes, AClashUnderTheNewMediaTypeLeavesTheVolumeAndItsValues) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey k = Key("CUST", "LTO", "MOVER"), n = Key("CUST", "DLT", "MOVER");
  const KADUVOLSKey oHolder = Key("CUST", "DLT", "HOLDER");
  ASSERT_EQ(AddVolume(k, 1), 0);
  ASSERT_EQ(AddVolume(oHolder, 1), 0);
  ASSERT_EQ(RC(Put(k, kPlain, "plain value")), 0);
  ASSERT_EQ(RC(Put(k, kUnique, "SHARED")), 0);
  ASSERT_EQ(RC(Put(oHolder, kUnique, "SHARED")), 0) << "another media type: no clash";

  // MOVER and HOLDER share the value under different media types, which is allowed. Renaming MOVER
  // into DLT would put two holders in one type, so the rename fails and the checks find nothing
  // moved: the volume, both values and the unique holder stay under LTO, and DLT holds nothing.
  EXPECT_EQ(Rename(k, n), KADU10_SRVREP_VOLUME_RENAMEFAILED);
  KADUVOLS r{};
  EXPECT_EQ(Get(*a_, k, &r), 0);
  EXPECT_EQ(Get(*a_, n, &r), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(Value(k, kUnique), "SHARED");
  EXPECT_EQ(Value(k, kPlain), "plain value");
  EXPECT_EQ(Holders("DLT", kPlain), std::vector<std::string>{});
  EXPECT_EQ(Holders("LTO", kUnique), std::vector<std::string>{"MOVER"});
}

}  // namespace

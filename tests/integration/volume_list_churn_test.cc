// LISTVOLUME and GETVOLUMEBYATTRIBUTE beside a connection that keeps moving
// one volume between a serial before every other and one after them all,
// by a rename or by a delete and an add: every list shows each volume that
// stood through it exactly once (the renamed one under one of its names,
// with its attribute), and its counts agree with its items. A volume
// deleted or added while a list runs may or may not be in it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADUAttribute.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Vol;

constexpr uint32_t kStanding = 30'000;  // enough that a list takes many turns
constexpr uint32_t kAttribute = 1;
constexpr char kMoverValue[] = "MOVER";
constexpr uint8_t kNoNext = 0x20;
constexpr uint8_t kDeletable = 0x01;

enum class Move { Rename, DeleteAndAdd };

struct Kind {
  const char* psName;
  Move eMove;
};

struct RenameArg {
  KADUVOLSKey oldkey;
  KADUVOLSKey newkey;
};
static_assert(sizeof(RenameArg) == 36);

std::string Serial(const char* p) { return std::string(p, strnlen(p, 10)); }

class ListBesideMoves : public vtest::VolumeServer, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vtest::VolumeServer::SetUp());
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    KADUVOLS r{};
    for (auto& o : r.location) memcpy(o.co.repositoryID, "LIB", 3);
    DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
    constexpr uint32_t kBatch = 5000;
    for (uint32_t nBatch = 0; nBatch < kStanding / kBatch; ++nBatch) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, DB_TXN_NOSYNC), 0);
      for (uint32_t i = nBatch * kBatch; i < (nBatch + 1) * kBatch; ++i) {
        char s[16];
        std::snprintf(s, sizeof(s), "V%07u", i);
        ASSERT_EQ(v.Put(Key("CUST", "LTO", s), r, pTxn), 0);
      }
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
  }
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    w_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a_, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "LIB", 100,
                            [](KADUREPOSITORY* r) {
                              r->flags1 = kNoNext;
                              r->flags3 = kDeletable;
                            }),
              0);
    ASSERT_EQ(Add(oFirst_), 0);
    KADUATTRIBUTEPUT o{};
    o.key.volume = oFirst_;
    o.key.number = htole32(kAttribute);
    memcpy(o.record.value, kMoverValue, strlen(kMoverValue));
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_PUTATTRIBUTE, &o, sizeof(o))), 0);
  }
  uint8_t Add(const KADUVOLSKey& k) {
    Vol v("", "", "");
    v.x.key = k;
    v.Rest("LIB", 1);
    return RC(w_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x)));
  }
  // Moves the volume at from to to, as the kind does; the reply codes.
  std::string MoveOnce(const KADUVOLSKey& from, const KADUVOLSKey& to) {
    if (GetParam().eMove == Move::Rename) {
      const RenameArg a{from, to};
      return std::to_string(RC(w_->Send(KADU10_SRVREQ_RENAMEVOLUME, &a, sizeof(a))));
    }
    const uint8_t nDelete = RC(w_->Send(KADU10_SRVREQ_DELETEVOLUME, &from, sizeof(from)));
    return std::to_string(nDelete) + "," + std::to_string(Add(to));
  }
  // One LISTVOLUME of serials, checked; "" when exact.
  std::string ListOnce() {
    const char aArg[8] = {'C', 'U', 'S', 'T', 'L', 'T', 'O', '\0'};
    ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTVOLUME, aArg, sizeof(aArg));
    if (RC(p) != 0) return "LISTVOLUME answered " + std::to_string(RC(p));
    if (p->itemavailable != p->itemcount)
      return "itemavailable " + std::to_string(p->itemavailable) + ", items " + std::to_string(p->itemcount);
    uint32_t nStanding = 0, nMoved = 0;
    std::string sLast;
    for (uint32_t i = 0; i < p->itemcount; ++i) {
      const std::string s = Serial(static_cast<const char*>(p->var.address) + i * 10);
      if (s <= sLast) return s + " listed again or out of order after " + sLast;
      sLast = s;
      if (s == "AMOVER" || s == "ZMOVER")
        ++nMoved;
      else
        ++nStanding;
    }
    if (nStanding != kStanding) return std::to_string(nStanding) + " standing volumes listed";
    return MovedCount("listed", nMoved);
  }
  // One GETVOLUMEBYATTRIBUTE, checked; "" when exact.
  std::string GroupOnce() {
    struct {
      char customerID[4];
      uint32_t nNumber;
    } oArg{{'C', 'U', 'S', 'T'}, htole32(kAttribute)};
    ReplyPtr p = a_->Send(KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, &oArg, sizeof(oArg));
    if (RC(p) != 0) return "GETVOLUMEBYATTRIBUTE answered " + std::to_string(RC(p));
    uint32_t nPlain = 0, nMover = 0;
    for (uint32_t i = 0; i < p->itemcount; ++i) {
      const char* pItem = static_cast<const char*>(p->var.address) + i * 304;
      uint32_t n = 0;
      memcpy(&n, pItem + 296, sizeof(n));
      (strncmp(pItem + 4, kMoverValue, sizeof(kMoverValue)) == 0 ? nMover : nPlain) += le32toh(n);
    }
    // Whether an added volume finds the attribute its serial had before is
    // not what this checks: every volume counts once, whatever its group.
    if (GetParam().eMove == Move::Rename) {
      if (nPlain != kStanding) return std::to_string(nPlain) + " volumes without the attribute";
      return MovedCount("with the attribute", nMover);
    }
    const uint32_t nAll = nPlain + nMover;
    if (nAll < kStanding || nAll > kStanding + 2) return std::to_string(nAll) + " volumes grouped";
    return "";
  }
  std::string MovedCount(const char* psWhat, uint32_t n) const {
    const bool bOk = GetParam().eMove == Move::Rename ? n == 1 : n <= 2;
    return bOk ? "" : "the moved volume " + std::string(psWhat) + " " + std::to_string(n) + " times";
  }

  const KADUVOLSKey oFirst_ = Key("CUST", "LTO", "AMOVER");
  const KADUVOLSKey oLast_ = Key("CUST", "LTO", "ZMOVER");
  std::unique_ptr<itest::Client> a_;  // lists
  std::unique_ptr<itest::Client> w_;  // moves
};

TEST_P(ListBesideMoves, EveryListShowsEachVolumeOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::atomic<bool> bListing{true};
  std::atomic<uint32_t> nMoves{0};
  std::atomic<bool> bMoveFailed{false};
  std::string sMoveFailed;  // read once the mover has ended
  std::thread oMover([&] {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bAtFirst = true;
    // At least two moves, so that some lie beside the lists however slow
    // the machine.
    while ((bListing || nMoves < 2) && std::chrono::steady_clock::now() < tEnd) {
      const std::string s = bAtFirst ? MoveOnce(oFirst_, oLast_) : MoveOnce(oLast_, oFirst_);
      if (s != "0" && s != "0,0") {
        sMoveFailed = s;
        bMoveFailed = true;
        return;
      }
      bAtFirst = !bAtFirst;
      ++nMoves;
    }
  });
  std::string sWrong;
  uint32_t nLists = 0;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (; nLists < 200 && sWrong.empty() && !bMoveFailed && std::chrono::steady_clock::now() < tEnd; ++nLists)
    sWrong = nLists % 2 == 0 ? ListOnce() : GroupOnce();
  bListing = false;
  oMover.join();
  EXPECT_EQ(sMoveFailed, "") << "a move answered";
  EXPECT_EQ(sWrong, "") << "after " << nLists << " lists and " << nMoves << " moves";
  EXPECT_GE(nMoves, 2u);
}

INSTANTIATE_TEST_SUITE_P(Moves, ListBesideMoves,
                         ::testing::Values(Kind{"Rename", Move::Rename}, Kind{"DeleteAndAdd", Move::DeleteAndAdd}),
                         [](const ::testing::TestParamInfo<Kind>& o) { return std::string(o.param.psName); });

}  // namespace

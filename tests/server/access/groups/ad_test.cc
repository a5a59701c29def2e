/*
 * Tests the directory-group security table, a fixed array of pattern, customer and access items,
 * and the control that turns a logon's set of group names into access entries. MakeTable builds a
 * table in memory and FakeOptions serves it, or a read failure, through the options block's read
 * callback. The ADControl fixture initialises the control from that block, fills a group set by
 * name, and renders addsecurity output as "customer:access " text. TearDown releases the set
 * before terminating the control.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "access/groups/KADU10AD.h"
#include "options/KADU10Option.h"

namespace {

// One table item as a test writes it; only the first four characters of psCustomer are copied,
// with no terminator when all four are used.
struct Group {
  const char* psPattern;
  const char* psCustomer;
  uint8_t nAccess;
};

// The whole table is zeroed first, so items past the given groups have empty patterns and
// customers; groups fill items from index 0 in the order given.
std::unique_ptr<KADUADSECURITY> MakeTable(std::initializer_list<Group> aGroups) {
  auto p = std::make_unique<KADUADSECURITY>();
  memset(p.get(), 0, sizeof(*p));
  uint16_t n = 0;
  for (const Group& g : aGroups) {
    strncpy(p->items[n].pattern, g.psPattern, sizeof(p->items[n].pattern));
    // The customer field takes up to four bytes; shorter names keep the zero padding left by the
    // memset.
    memcpy(p->items[n].customer, g.psCustomer, strnlen(g.psCustomer, 4));
    p->items[n].access = g.nAccess;
    ++n;
  }
  // The count is stored little-endian, since the loader reads it back with letoh16.
  p->header.count = htole16(n);
  return p;
}

// An options area whose read answers from one record or one failure.
struct FakeOptions {
  // Read is a plain function pointer with no context, so the record and result live in statics;
  // the most recently constructed FakeOptions decides what every read returns.
  static inline const KADUADSECURITY* pStored = nullptr;
  static inline int nResult = DB_NOTFOUND;
  // Only the AD-security index is answered, and any other index gets EINVAL; the buffer is written
  // only when the stored result is 0.
  static int Read(KADU10OPTION_CONTROL*, uint32_t nIndex, void* pBuffer) {
    if (nIndex != KADU10_OPTION_ADSECURITY) return EINVAL;
    if (nResult == 0) memcpy(pBuffer, pStored, sizeof(*pStored));
    return nResult;
  }
  // The block handed to KADU10ADControl_Init; only its read member is set.
  KADU10OPTION_CONTROL oBlock{};
  FakeOptions(const KADUADSECURITY* p, int n) {
    pStored = p;
    nResult = n;
    oBlock.read = Read;
  }
};

class ADControl : public ::testing::Test {
 protected:
  // A null table makes the read report DB_NOTFOUND, which Init still accepts with 1, giving an
  // empty table.
  void Load(const KADUADSECURITY* pTable) {
    FakeOptions oOptions(pTable, pTable ? 0 : DB_NOTFOUND);
    ASSERT_EQ(KADU10ADControl_Init(pAD.get(), &oOptions.oBlock), 1);
  }
  // The set is released through the control before term runs on it.
  void TearDown() override {
    pAD->unloadmap(pAD.get(), &pSet);
    pAD->term(pAD.get());
  }
  // Each name is added with its strlen as the length; Add returns 1 per name, including a
  // duplicate, which the set stores only once.
  void AddGroups(std::initializer_list<const char*> aNames) {
    for (const char* psName : aNames) ASSERT_EQ(KADU10ADGroupSet_Add(&pSet, psName, strlen(psName)), 1);
  }
  // Returns the entries as text, e.g. "A*:1 C:2 ". The buffer holds nMax + 1 slots preset to 0x7E,
  // so a changed slot just after the returned count shows addsecurity wrote more entries than it
  // reported.
  std::string Entries(uint32_t nMax = 300) {
    std::vector<KADUACCESSENTRY> aOut(nMax + 1);
    memset(aOut.data(), 0x7E, aOut.size() * sizeof(KADUACCESSENTRY));
    const uint32_t n = pAD->addsecurity(pAD.get(), pSet, aOut.data(), nMax);
    EXPECT_LE(n, nMax);
    EXPECT_EQ(aOut[n].access, 0x7E) << "written past the count";
    std::string s;
    for (uint32_t i = 0; i < n; ++i)
      s += std::string(aOut[i].customer, strnlen(aOut[i].customer, 4)) + ":" + std::to_string(aOut[i].access) + " ";
    return s;
  }

  std::unique_ptr<KADU10AD_CONTROL> pAD = std::make_unique<KADU10AD_CONTROL>();
  // Null stands for an empty set; loadmap leaves it null and Add creates it.
  KADU10ADGROUPSET* pSet = nullptr;
};

}  // namespace

TEST_F(ADControl, MatchingGroupsContributeTheirEntriesInTableOrder) {
  // "Tape Operators" matches both "Tape*" and its own item, so its entries come in table order,
  // A*:1 then C:2; "*Admins" matches "Domain Admins".
  auto pTable = MakeTable({{"Tape*", "A*", 1}, {"Nobody", "B*", 3}, {"*Admins", "*", 15}, {"Tape Operators", "C", 2}});
  Load(pTable.get());
  struct Case {
    std::initializer_list<const char*> aNames;
    const char* psExpected;
  };
  const Case aCases[] = {
      {{"Tape Operators"}, "A*:1 C:2 "},
      {{"Domain Admins"}, "*:15 "},
      // every pattern meets every name: table order first, then the set's
      {{"Tape Admins", "Tape Operators"}, "A*:1 A*:1 *:15 C:2 "},
      {{"Users"}, ""},
      {{"tape operators"}, ""},  // names are compared as they are
  };
  // Each case starts from a released set so names from earlier cases do not carry over.
  for (const Case& c : aCases) {
    pAD->unloadmap(pAD.get(), &pSet);
    AddGroups(c.aNames);
    EXPECT_EQ(Entries(), c.psExpected) << *c.aNames.begin();
  }
}

TEST_F(ADControl, AnEmptySetEarnsNothingFromAFullTable) {
  auto pTable = MakeTable({});
  // Every item is "*", so any one group matches all KADUADSECURITY_MAX items.
  for (uint16_t i = 0; i < KADUADSECURITY_MAX; ++i) {
    strcpy(pTable->items[i].pattern, "*");
    memcpy(pTable->items[i].customer, "*", 1);
    pTable->items[i].access = 1;
  }
  pTable->header.count = htole16(KADUADSECURITY_MAX);
  Load(pTable.get());
  // Nothing supplies directory groups: the set a logon gets stays empty.
  EXPECT_EQ(pAD->loadmap(pAD.get(), &pSet), 1);
  EXPECT_EQ(pSet, nullptr);
  EXPECT_EQ(Entries(), "");

  AddGroups({"G"});
  // One group against a full table gives 300 entries of four characters, 1200 in all.
  EXPECT_EQ(Entries(300).size(), 300u * 4);               // "*:1 " each
  EXPECT_EQ(Entries(7), "*:1 *:1 *:1 *:1 *:1 *:1 *:1 ");  // never past the caller's room
  EXPECT_EQ(Entries(0), "");
}

TEST_F(ADControl, ItemsPastTheCountAreNotUsed) {
  auto pTable = MakeTable({{"*", "A", 1}, {"*", "B", 2}});
  // The second item is stored but lies past the count, so it adds nothing.
  pTable->header.count = htole16(1);
  Load(pTable.get());
  AddGroups({"G"});
  EXPECT_EQ(Entries(), "A:1 ");
}

TEST_F(ADControl, AStoredCountAbove300IsClampedWhenLoaded) {
  auto pTable = MakeTable({{"*", "A", 1}});
  // A count of 65535 is clamped to 300 on load, and the three size fields are written fresh
  // whatever was stored, here a totalsize of 7.
  pTable->header.count = htole16(65535);
  pTable->header.totalsize = 7;
  Load(pTable.get());
  EXPECT_EQ(letoh16(pAD->oTable.header.count), 300);
  EXPECT_EQ(letoh16(pAD->oTable.header.totalsize), 20744);
  EXPECT_EQ(letoh16(pAD->oTable.header.entrysize), 69);
  EXPECT_EQ(letoh16(pAD->oTable.header.maxentries), 300);
  AddGroups({"G"});
  // The other 299 items were zeroed by MakeTable and match no group.
  EXPECT_EQ(Entries(), "A:1 ");  // the other 299 items are empty patterns
}

// A missing record is not an error: Init succeeds and the table has no items.
TEST_F(ADControl, AMissingRecordLeavesTheTableEmpty) {
  Load(nullptr);
  EXPECT_EQ(pAD->oTable.header.count, 0);
  AddGroups({"G"});
  EXPECT_EQ(Entries(), "");
}

TEST_F(ADControl, AnUnreadableRecordIsReportedAndLeavesTheTableEmpty) {
  auto pTable = MakeTable({{"*", "A", 1}});
  // Each failure makes Init return 0 with an empty table; term runs after each so the next Init
  // starts afresh, and the final Load leaves TearDown an initialised control.
  for (int nFailure : {EIO, DB_BUFFER_SMALL, KADU10OPTION_BADSIZE}) {
    FakeOptions oOptions(pTable.get(), nFailure);
    EXPECT_EQ(KADU10ADControl_Init(pAD.get(), &oOptions.oBlock), 0) << nFailure;
    EXPECT_EQ(pAD->oTable.header.count, 0);
    pAD->term(pAD.get());
  }
  Load(nullptr);
}

TEST_F(ADControl, UnloadMapReleasesTheSetAndToleratesNull) {
  Load(nullptr);
  // Unloading a null set succeeds and leaves it null; the later adds show "A" stored once.
  EXPECT_EQ(pAD->unloadmap(pAD.get(), &pSet), 1);
  EXPECT_EQ(pSet, nullptr);
  AddGroups({"A", "B", "A"});
  EXPECT_EQ(pSet->oNames.size(), 2u);
  EXPECT_EQ(pAD->unloadmap(pAD.get(), &pSet), 1);
  EXPECT_EQ(pSet, nullptr);
}

// An all-zero or null required group falls back to the default group, which this set holds; a
// required name is matched over all 64 bytes, so a prefix fails, and a full 64-byte name without
// NUL matches only once it has been added with length 64.
TEST_F(ADControl, CheckGroupComparesAll64BytesAgainstTheRequiredOrDefaultGroup) {
  Load(nullptr);
  char sRequired[64] = {};
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, sRequired), 0);  // no set
  AddGroups({"Velmorand Users"});
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, sRequired), 1);
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, nullptr), 1);
  strcpy(sRequired, "Velmorand");
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, sRequired), 0);  // a prefix is not the group
  memset(sRequired, 'G', sizeof(sRequired));                  // full width, no NUL
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, sRequired), 0);
  ASSERT_EQ(KADU10ADGroupSet_Add(&pSet, sRequired, sizeof(sRequired)), 1);
  EXPECT_EQ(pAD->checkgroup(pAD.get(), pSet, sRequired), 1);
}

// A logon reads the table while PUTADGROUP replaces it: it must see one
// table or the other, never a mix.
TEST_F(ADControl, ALogonNeverSeesAHalfReplacedTable) {
  // Both tables are full of "*" items and differ only in access, 1 against 2, so any reply that
  // mixes the two values came from a torn read.
  auto pOne = MakeTable({});
  auto pTwo = MakeTable({});
  for (uint16_t i = 0; i < KADUADSECURITY_MAX; ++i) {
    for (KADUADSECURITY* p : {pOne.get(), pTwo.get()}) {
      strcpy(p->items[i].pattern, "*");
      memcpy(p->items[i].customer, "*", 1);
    }
    pOne->items[i].access = 1;
    pTwo->items[i].access = 2;
  }
  pOne->header.count = pTwo->header.count = htole16(KADUADSECURITY_MAX);
  Load(pOne.get());
  AddGroups({"G"});

  std::atomic<bool> bStop{false};
  std::thread oWriter([&] {
    // The writer alternates the two tables until 20000 replacements or until bStop is set.
    for (int i = 0; i < 20000 && !bStop; ++i) pAD->replace(pAD.get(), (i % 2) ? pOne.get() : pTwo.get());
  });
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<KADUACCESSENTRY> aOut(KADUADSECURITY_MAX);
  int nMixed = 0;
  // The reader is bounded both by 2000 calls and by two seconds of wall time.
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < tEnd; ++i) {
    const uint32_t n = pAD->addsecurity(pAD.get(), pSet, aOut.data(), KADUADSECURITY_MAX);
    ASSERT_EQ(n, KADUADSECURITY_MAX);
    // One entry that differs from the first is enough to count the reply as mixed.
    for (uint32_t j = 1; j < n; ++j)
      if (aOut[j].access != aOut[0].access) {
        ++nMixed;
        break;
      }
  }
  // bStop ends the writer's loop early so join does not wait out all 20000 replacements.
  bStop = true;
  oWriter.join();
  EXPECT_EQ(nMixed, 0);
}

// SetSizes overwrites totalsize, entrysize and maxentries but leaves the count alone, even at 301.
TEST(KADU10ADTable, SizesAreForced) {
  KADUADSECURITY* p = new KADUADSECURITY{};
  p->header.count = htole16(301);
  KADU10ADTable_SetSizes(p);
  EXPECT_EQ(letoh16(p->header.totalsize), 20744);
  EXPECT_EQ(letoh16(p->header.entrysize), 69);
  EXPECT_EQ(letoh16(p->header.maxentries), 300);
  EXPECT_EQ(letoh16(p->header.count), 301);  // the put refuses it; only a load clamps
  delete p;
}

// Containers, tags and data clusters on a real database through the
// server's road: registry numbers and holes, removals, the requests' access
// rules, cluster names and numbers.
#include <endian.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "kadu10/KADUCluster.h"
#include "kadu10/KADUContainer.h"
#include "records/movement/KADU10Cluster.h"
#include "records/movement/KADU10Container.h"
#include "records/movement/KADU10Tag.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// Drives a real database's container registry, tag store and cluster records, both directly and
// through requests sent by a logged-on clerk. The Containers fixture opens the option, volume,
// container, cluster and tag controls in SetUp and terms them in reverse order after the road is
// torn down. Its helpers write and delete volume records straight in the volume database, so a
// test decides what each container holds without going through server checks. Key builds
// zero-padded volume keys, Number wraps a container number as a request argument, and Items cuts a
// reply payload into fixed-size records. The tests cover registry numbering and holes, removal
// rules, the registry index against a full walk, access filtering in replies, and cluster names,
// numbers and order.
KADUVOLSKey Key(const char* psCustomer, const char* psSerial, const char* psMedia = "LTO") {
  // The key is zero-initialised, so a short string leaves zeros after it, and a field given its
  // full width gets no terminating NUL: "LTO" fills three of the four media bytes and leaves the
  // fourth zero.
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// The number is stored little-endian whatever the host's order, so 1 always travels as the bytes
// 01 00 00 00.
Bytes Number(uint32_t n) {
  const KADUCONTAINERKey o{htole32(n)};
  return BytesOf(o);
}

template <class Item>
std::vector<Item> Items(const tcptest::Reply& o) {
  // Integer division drops a trailing partial item: a 50-byte payload of 24-byte items gives 2
  // items, and the last 2 bytes are ignored.
  std::vector<Item> a(o.aPayload.size() / sizeof(Item));
  // Copying with memcpy rather than casting avoids misaligned reads, and the empty check keeps
  // memcpy away from an empty vector's data pointer.
  if (!a.empty()) memcpy(a.data(), o.aPayload.data(), a.size() * sizeof(Item));
  return a;
}

// One LISTCONTAINER entry as this test reads it: number, volume key, capacity and count of volumes
// inside.
struct ContainerItem {
  uint32_t number;
  KADUVOLSKey key;
  uint8_t capacity;
  uint8_t count;
};
// Fails the build if padding ever changes the entry's size, which would misalign every entry after
// the first in Items.
static_assert(sizeof(ContainerItem) == 24);

class Containers : public userroad::Road {
 protected:
  // Each Init returns 1 on success, and the container control is handed the volume control, so the
  // volume control must be opened first.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    KADU10CORE_CONTROL* c = core();
    ASSERT_EQ(KADU10OptionControl_Init(&c->oOption, &c->oDB), 1);
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    ASSERT_EQ(KADU10ContainerControl_Init(&c->oContainer, &c->oDB, &c->oVolume), 1);
    ASSERT_EQ(KADU10ClusterControl_Init(&c->oCluster, &c->oDB), 1);
    ASSERT_EQ(KADU10TagControl_Init(&c->oTag, &c->oDB), 1);
    ASSERT_NE(c->oContainer.pRegistry, nullptr);
    // The clerk gets read and write on ACME only, which the access tests rely on.
    ASSERT_NO_FATAL_FAILURE(Store(User("clerk", KADU_ACCESS_READ | KADU_ACCESS_WRITE)));
    pClerk_ = LogOn("clerk");
  }
  void TearDown() override {
    // The clerk's client is released before the road is torn down, and the controls are then
    // termed in the reverse of their init order.
    pClerk_.reset();
    Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oTag.term(&c->oTag);
    c->oCluster.term(&c->oCluster);
    c->oContainer.term(&c->oContainer);
    c->oVolume.term(&c->oVolume);
    c->oOption.term(&c->oOption);
  }
  // ACME readable and writable; ZEBR named with no rights, so it is refused
  // with 40 rather than unknown.
  static KADUUSEREx User(const char* psID, uint8_t nAccess) {
    KADUUSEREx o = UserArg(psID, "", 3);
    o.user.accesscount = 2;
    o.user.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, nAccess};
    o.user.access[1] = KADUACCESSENTRY{{'Z', 'E', 'B', 'R'}, 0};
    return o;
  }
  KADU10CONTAINER_CONTROL* registry() { return &core()->oContainer; }
  // Uses no transaction, so the add commits on its own; the number written by add is returned, or
  // 0 if add never set it.
  uint32_t Register(const KADUVOLSKey& k) {
    uint32_t n = 0;
    EXPECT_EQ(registry()->add(registry(), &k, &n, nullptr), 1);
    return n;
  }
  // Writes the record straight into the volume database, bypassing the server, with the container
  // number little-endian and the container flag set only when asked; the key is copied because a
  // DBT's data pointer is not const.
  void PutVolume(const KADUVOLSKey& k, uint32_t nContainer, bool bContainer, uint8_t nCapacity = 0) {
    KADUVOLS r{};
    r.containerno = htole32(nContainer);
    r.containercapacity = nCapacity;
    if (bContainer) r.flags.nWord = htole32(KADUVOLFLAGS_ISCONTAINER);
    KADUVOLSKey kk = k;
    DBT dk{}, dd{};
    dk.data = &kk;
    dk.size = sizeof(kk);
    dd.data = &r;
    dd.size = sizeof(r);
    DB* pDB = core()->oVolume.pVolume;
    // DB_AUTO_COMMIT is needed because no transaction is passed.
    ASSERT_EQ(pDB->put(pDB, nullptr, &dk, &dd, DB_AUTO_COMMIT), 0);
  }
  void DeleteVolume(const KADUVOLSKey& k) {
    KADUVOLSKey kk = k;
    DBT dk{};
    dk.data = &kk;
    dk.size = sizeof(kk);
    DB* pDB = core()->oVolume.pVolume;
    // The ASSERT makes a missing key, which del reports as not found, a test failure.
    ASSERT_EQ(pDB->del(pDB, nullptr, &dk, DB_AUTO_COMMIT), 0);
  }
  tcptest::Reply Call(uint8_t nCode, const Bytes& a) { return pClerk_->Call(nCode, a); }

  std::unique_ptr<userroad::Client> pClerk_;
};

TEST_F(Containers, RegisteringTwiceGivesOneNumberAndRemovalNeedsAnEmptyContainer) {
  const KADUVOLSKey c1 = Key("ACME", "C1"), c2 = Key("ACME", "C2");
  EXPECT_EQ(Register(c1), 1u);
  EXPECT_EQ(Register(c1), 1u) << "the same volume keeps its number";
  EXPECT_EQ(Register(c2), 2u);
  EXPECT_EQ(registry()->lookup(registry(), &c2), 2u);

  // C1 becomes container 1 and V1 is placed inside it, so countcontents finds exactly one volume.
  ASSERT_NO_FATAL_FAILURE(PutVolume(c1, 1, true));
  ASSERT_NO_FATAL_FAILURE(PutVolume(Key("ACME", "V1"), 1, false));
  EXPECT_EQ(registry()->countcontents(registry(), 1, nullptr), 1u);
  // n is seeded with 77 to show that a refused remove leaves its output untouched.
  uint32_t n = 77;
  EXPECT_EQ(registry()->remove(registry(), &c1, &n, nullptr), 0) << "still holds a volume";
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(registry()->lookup(registry(), &c1), 1u);
  EXPECT_EQ(Call(KADU10_SRVREQ_LISTCONTAINERCONTENTS, Number(1)).aPayload.size(), sizeof(KADUVOLSKey));

  ASSERT_NO_FATAL_FAILURE(DeleteVolume(Key("ACME", "V1")));
  // Once V1 is deleted the container is empty, so remove succeeds and writes 0 into n.
  EXPECT_EQ(registry()->remove(registry(), &c1, &n, nullptr), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(registry()->lookup(registry(), &c1), 0u);
  const tcptest::Reply o = Call(KADU10_SRVREQ_GETCONTAINER, Number(1));
  ASSERT_EQ(o.oHead.rc, 0);
  EXPECT_EQ(o.aPayload, Bytes(18, 0)) << "a removed registration stays as zero bytes";
  // Only two containers were ever registered, yet C1 gets 3, because the removed slot 1 keeps its
  // number.
  EXPECT_EQ(Register(c1), 3u) << "numbers are never reused";
  const KADUVOLSKey oUnknown = Key("ACME", "NONE");
  EXPECT_EQ(registry()->remove(registry(), &oUnknown, &n, nullptr), 1) << "not registered counts as removed";
}

TEST_F(Containers, AContainerRegisteredAfterAHoleIsFound) {
  EXPECT_EQ(Register(Key("ACME", "C1")), 1u);
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB_TXN* pTxn = nullptr;
  // An explicit transaction lets the add be rolled back after it has handed out number 2.
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  uint32_t n = 0;
  const KADUVOLSKey oAborted = Key("ACME", "GONE");
  ASSERT_EQ(registry()->add(registry(), &oAborted, &n, pTxn), 1);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(pTxn->abort(pTxn), 0);
  EXPECT_EQ(registry()->lookup(registry(), &oAborted), 0u) << "an aborted add leaves no registration";
  const KADUVOLSKey c3 = Key("ACME", "C3");
  // Number 2 is now a hole; the test only requires the new number to lie above it.
  const uint32_t n3 = Register(c3);
  EXPECT_GT(n3, 2u);
  EXPECT_EQ(registry()->lookup(registry(), &c3), n3);
  EXPECT_EQ(Register(c3), n3) << "registering again gives the same number";
  // A hole answers as an unknown volume, unlike a removed registration, which answers with zero
  // bytes.
  EXPECT_EQ(Call(KADU10_SRVREQ_GETCONTAINER, Number(2)).oHead.rc, KADU10_SRVREP_UNKNOWN_VOLUMEID);
}

// The add of a container looks its key up inside the add's transaction,
// beside thousands of registrations; it must not keep a lock per
// registration to the end.
TEST_F(Containers, AnAddInATransactionHoldsNoLockPerRegistration) {
  constexpr uint32_t kRegistered = 3000;
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB* pDB = registry()->pRegistry;
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  // Appends 3000 registrations directly under one transaction; DB_APPEND writes each new record
  // number into nRecno, so the keys S0..S2999 get numbers 1..3000.
  for (uint32_t i = 0; i < kRegistered; ++i) {
    KADUVOLSKey k = Key("ACME", ("S" + std::to_string(i)).c_str());
    db_recno_t nRecno = 0;
    DBT dk{}, dd{};
    dk.data = &nRecno;
    dk.ulen = sizeof(nRecno);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &k;
    dd.size = sizeof(k);
    ASSERT_EQ(pDB->put(pDB, pTxn, &dk, &dd, DB_APPEND), 0);
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  const KADUVOLSKey oLast = Key("ACME", ("S" + std::to_string(kRegistered - 1)).c_str());
  EXPECT_EQ(registry()->lookup(registry(), &oLast), kRegistered) << "found past the first block read";

  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  uint32_t n = 0;
  const KADUVOLSKey oNew = Key("ACME", "NEW");
  // addin reports success with 0, unlike add's 1; the new number is 3001, one past the last
  // appended record.
  ASSERT_EQ(registry()->addin(registry(), &oNew, &n, pTxn), 0);
  EXPECT_EQ(n, kRegistered + 1);
  DB_LOCK_STAT* pStat = nullptr;
  // st_nlocks counts the locks held in the environment while the add's transaction is still open;
  // the statistics block is allocated by the library and must be freed by the caller.
  ASSERT_EQ(pEnv->lock_stat(pEnv, &pStat, 0), 0);
  const uint32_t nLocks = pStat->st_nlocks;
  free(pStat);
  EXPECT_LT(nLocks, 100u) << "locks held inside the add";
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  // After the commit, registering the same key again finds it and returns the same number.
  EXPECT_EQ(Register(oNew), kRegistered + 1);
}

// The number a walk of the whole registry finds for a key: its first
// registration.
uint32_t Walked(DB* pRegistry, const KADUVOLSKey& k) {
  DBC* pCursor = nullptr;
  // UINT32_MAX marks a cursor failure, kept apart from 0, which means the key was not found.
  if (pRegistry->cursor(pRegistry, nullptr, &pCursor, 0) != 0) return UINT32_MAX;
  db_recno_t n = 0;
  KADUVOLSKey o{};
  DBT dk{}, dd{};
  dk.data = &n;
  dk.ulen = sizeof(n);
  dk.flags = DB_DBT_USERMEM;
  dd.data = &o;
  dd.ulen = sizeof(o);
  dd.flags = DB_DBT_USERMEM;
  uint32_t nFound = 0;
  // A record-number database walks in ascending order and the loop stops at the first match, so
  // for a key registered twice this returns the lower number.
  while (nFound == 0 && pCursor->get(pCursor, &dk, &dd, DB_NEXT) == 0)
    if (memcmp(&o, &k, sizeof(k)) == 0) nFound = n;
  pCursor->close(pCursor);
  return nFound;
}

// Every key of an index with the primary key it holds, sorted.
std::vector<std::string> Entries(DB* pIndex) {
  std::vector<std::string> a;
  DBC* pCursor = nullptr;
  if (pIndex->cursor(pIndex, nullptr, &pCursor, 0) != 0) return a;
  DBT k{}, pk{}, d{};
  // pget yields the index key and the primary key it points to; the data is fetched but not used.
  while (pCursor->pget(pCursor, &k, &pk, &d, DB_NEXT) == 0)
    a.push_back(std::string(static_cast<char*>(k.data), k.size) + "|" +
                std::string(static_cast<char*>(pk.data), pk.size));
  pCursor->close(pCursor);
  // Sorting lets the comparison ignore the order in which the index returns its entries.
  std::sort(a.begin(), a.end());
  return a;
}

// The index a build from the registry makes: each live registration's key
// and big-endian number, its data the number.
std::vector<std::string> Rebuilt(DB* pRegistry) {
  std::vector<std::string> a;
  DBC* pCursor = nullptr;
  if (pRegistry->cursor(pRegistry, nullptr, &pCursor, 0) != 0) return a;
  DBT k{}, d{};
  while (pCursor->get(pCursor, &k, &d, DB_NEXT) == 0) {
    // A registration of 18 zero bytes is a removed one and has no index entry.
    if (d.size == 18 && std::string(static_cast<char*>(d.data), 18) == std::string(18, '\0')) continue;
    db_recno_t n = 0;
    memcpy(&n, k.data, sizeof(n));
    // Appending the number big-endian makes a key's duplicates sort by number: record 2 for key K
    // becomes K followed by 00 00 00 02, with the primary key 02 00 00 00 on a little-endian host.
    const uint32_t nBig = htobe32(n);
    a.push_back(std::string(static_cast<char*>(d.data), d.size) +
                std::string(reinterpret_cast<const char*>(&nBig), sizeof(nBig)) + "|" +
                std::string(static_cast<char*>(k.data), k.size));
  }
  pCursor->close(pCursor);
  std::sort(a.begin(), a.end());
  return a;
}

// Through adds, removals, renames (one onto a key that a removed container
// left registered) and an aborted add, the index holds the registry's live
// registrations and nothing else, and every key finds the number a walk of
// the registry found.
TEST_F(Containers, TheIndexFindsEveryKeyAsAWalkOfTheRegistryDid) {
  const KADUVOLSKey c1 = Key("ACME", "C1"), c2 = Key("ACME", "C2"), c3 = Key("ACME", "C3"), c4 = Key("ACME", "C4");
  // Besides the four containers, the keys include C1 on another media and the prefix C, so a
  // lookup that matched too loosely would differ from the walk.
  const KADUVOLSKey aKeys[] = {c1, c2, c3, c4, Key("ACME", "C1", "DLT"), Key("ACME", "C")};
  auto Remove = [&](const KADUVOLSKey& k) {
    // n is seeded with 99 to show that a successful remove overwrites it with 0.
    uint32_t n = 99;
    EXPECT_EQ(registry()->remove(registry(), &k, &n, nullptr), 1);
    EXPECT_EQ(n, 0u);
  };
  auto Rekey = [&](const KADUVOLSKey& o, const KADUVOLSKey& k) {
    DB_ENV* pEnv = core()->oDB.pEnv;
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    ASSERT_EQ(registry()->rekey(registry(), &o, &k, pTxn), 0);
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  };
  struct Step {
    const char* psWhat;
    std::function<void()> run;
  };
  // Numbers go C1=1, C2=2, C3=3; C2 is removed and returns as 4; C1's number 1 passes to C4; C3's
  // number 3 passes to C2, giving C2 both 3 and 4; removing C2 then frees 3.
  const Step aSteps[] = {
      {"three added",
       [&] {
         for (const KADUVOLSKey& k : {c1, c2, c3}) Register(k);
       }},
      {"C2 removed", [&] { Remove(c2); }},
      {"C2 added again under a new number", [&] { EXPECT_EQ(Register(c2), 4u); }},
      {"C1 renamed C4", [&] { Rekey(c1, c4); }},
      {"C3 renamed onto C2, registered twice", [&] { Rekey(c3, c2); }},
      {"C2's lower number removed", [&] { Remove(c2); }},
      {"an add aborted",
       [&] {
         DB_ENV* pEnv = core()->oDB.pEnv;
         DB_TXN* pTxn = nullptr;
         ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
         uint32_t n = 0;
         // The aborted addin may use up a number, so the next step only requires C1's new number
         // to be above 4.
         ASSERT_EQ(registry()->addin(registry(), &c1, &n, pTxn), 0);
         ASSERT_EQ(pTxn->abort(pTxn), 0);
       }},
      {"C1 added again", [&] { EXPECT_GT(Register(c1), 4u); }},
  };
  DB* pRegistry = registry()->pRegistry;
  // After every step, each key's lookup must equal the walk's answer, and the index must hold
  // exactly what a rebuild from the registry would.
  for (const Step& o : aSteps) {
    SCOPED_TRACE(o.psWhat);
    ASSERT_NO_FATAL_FAILURE(o.run());
    for (const KADUVOLSKey& k : aKeys)
      EXPECT_EQ(registry()->lookup(registry(), &k), Walked(pRegistry, k)) << std::string(k.volumeID) << k.mediaID;
    EXPECT_EQ(Entries(registry()->pIndex), Rebuilt(pRegistry));
    const KADUVOLSKey oRemoved{};
    EXPECT_EQ(registry()->lookup(registry(), &oRemoved), 0u) << "a removed registration matches nothing";
  }
  // After all the steps, C2's only remaining registration is number 4.
  EXPECT_EQ(registry()->lookup(registry(), &c2), 4u);
  EXPECT_EQ(Walked(pRegistry, c2), 4u);
}

TEST_F(Containers, RekeyKeepsTheNumberInTheCallersTransaction) {
  const KADUVOLSKey oOld = Key("ACME", "OLD"), oNew = Key("ACME", "NEW");
  EXPECT_EQ(Register(oOld), 1u);
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  // The rename runs in the caller's transaction; only after the commit is the old key gone and the
  // new key found under the same number 1.
  ASSERT_EQ(registry()->rekey(registry(), &oOld, &oNew, pTxn), 0);
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  EXPECT_EQ(registry()->lookup(registry(), &oOld), 0u);
  EXPECT_EQ(registry()->lookup(registry(), &oNew), 1u);
}

TEST_F(Containers, RequestsShowOnlyWhatTheSessionMayRead) {
  const KADUVOLSKey c1 = Key("ACME", "C1"), cz = Key("ZEBR", "CZ"), cGone = Key("ACME", "CG");
  ASSERT_EQ(Register(c1), 1u);
  ASSERT_EQ(Register(cz), 2u);
  ASSERT_EQ(Register(cGone), 3u);
  // C1 is container 1 with capacity 40; 300 ACME volumes and one ZEBR volume go inside it, 301 in
  // all.
  ASSERT_NO_FATAL_FAILURE(PutVolume(c1, 1, true, 40));
  ASSERT_NO_FATAL_FAILURE(PutVolume(cz, 2, true));
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(PutVolume(Key("ACME", ("V" + std::to_string(i)).c_str()), 1, false));
  ASSERT_NO_FATAL_FAILURE(PutVolume(Key("ZEBR", "ZV"), 1, false));
  uint32_t n = 0;
  // Number 3 is removed, so its record stays behind as zero bytes.
  ASSERT_EQ(registry()->remove(registry(), &cGone, &n, nullptr), 1);

  struct Case {
    uint32_t nNumber;
    uint8_t nCode;
    Bytes aItem;
  };
  // Numbers 0 and 9 are unknown, 1 is readable, 2 belongs to ZEBR, which the clerk may not read,
  // and 3 is the removed registration.
  const Case aCases[] = {
      {0, KADU10_SRVREP_UNKNOWN_VOLUMEID, {}},
      {9, KADU10_SRVREP_UNKNOWN_VOLUMEID, {}},
      {1, 0, BytesOf(c1)},
      {2, KADU10_SRVREP_SECURITY_VIOLATION, {}},
      {3, 0, Bytes(18, 0)},
  };
  for (const Case& o : aCases) {
    const tcptest::Reply r = Call(KADU10_SRVREQ_GETCONTAINER, Number(o.nNumber));
    EXPECT_EQ(r.oHead.rc, o.nCode) << o.nNumber;
    EXPECT_EQ(r.aPayload, o.aItem) << o.nNumber;
  }

  tcptest::Reply r = Call(KADU10_SRVREQ_LISTCONTAINER, {});
  ASSERT_EQ(r.oHead.rc, 0);
  const std::vector<ContainerItem> a = Items<ContainerItem>(r);
  ASSERT_EQ(a.size(), 1u) << "removed and unreadable containers are left out";
  EXPECT_EQ(letoh32(a[0].number), 1u);
  EXPECT_EQ(memcmp(&a[0].key, &c1, sizeof(c1)), 0);
  EXPECT_EQ(a[0].capacity, 40);
  // The count field is one byte, and 301 is held at 255 rather than wrapping round to 45.
  EXPECT_EQ(a[0].count, 255) << "301 inside";
  // itemexcluded is 1 although two containers are left out of the list.
  EXPECT_EQ(r.oHead.itemexcluded, 1u);

  EXPECT_EQ(Call(KADU10_SRVREQ_LISTCONTAINERCONTENTS, Number(0)).oHead.rc, KADU10_SRVREP_UNKNOWN_CONTAINERID);
  r = Call(KADU10_SRVREQ_LISTCONTAINERCONTENTS, Number(1));
  ASSERT_EQ(r.oHead.rc, 0);
  const std::vector<KADUVOLSKey> aKeys = Items<KADUVOLSKey>(r);
  ASSERT_EQ(aKeys.size(), 301u);
  size_t nMasked = 0;
  for (const KADUVOLSKey& k : aKeys)
    if (memcmp(k.customerID, "****", 4) == 0) {
      ++nMasked;
      EXPECT_EQ(std::string(k.volumeID, 2), "ZV");
    }
  EXPECT_EQ(nMasked, 1u);
  // A removed container answers with success and no keys.
  r = Call(KADU10_SRVREQ_LISTCONTAINERCONTENTS, Number(3));
  EXPECT_EQ(r.oHead.rc, 0);
  EXPECT_TRUE(r.aPayload.empty());
}

TEST_F(Containers, RegisterContainerSetsTheNumberOnTheVolume) {
  const KADUVOLSKey c1 = Key("ACME", "C1");
  ASSERT_NO_FATAL_FAILURE(PutVolume(Key("ACME", "FIRST"), 0, false));
  // FIRST takes number 1, so C1 gets 2, which cannot be mistaken for a record's default 0.
  ASSERT_EQ(Register(Key("ACME", "FIRST")), 1u);
  ASSERT_NO_FATAL_FAILURE(PutVolume(c1, 0, false));
  auto Stored = [&] {
    KADUVOLS r{};
    core()->oVolume.validate(&core()->oVolume, nullptr, "ACME", "LTO", "C1", &r);
    return r;
  };
  // The second registration finds the volume as it stands: nothing to store.
  for (uint8_t nCode : {uint8_t{0}, uint8_t{KADU10_SRVREP_NO_CHANGE}}) {
    // Converting to int makes the failure message print the code as a number rather than as a
    // character.
    const int i = nCode;
    EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_REGISTERCONTAINER, BytesOf(c1)), nCode);
    EXPECT_EQ(letoh32(Stored().containerno), 2u) << i;
    EXPECT_NE(letoh32(Stored().flags.nWord) & KADUVOLFLAGS_ISCONTAINER, 0u) << i;
  }
  ASSERT_NO_FATAL_FAILURE(PutVolume(Key("ACME", "INSIDE"), 2, false));
  // With optargs 1 the request clears the registration, as the checks after it show; it is refused
  // while a volume still names container 2.
  EXPECT_EQ(pClerk_->CallWithOptargs(KADU10_SRVREQ_REGISTERCONTAINER, BytesOf(c1), 1).oHead.rc,
            KADU10_SRVREP_FAILED_DEPENDENCY);
  ASSERT_NO_FATAL_FAILURE(DeleteVolume(Key("ACME", "INSIDE")));
  EXPECT_EQ(pClerk_->CallWithOptargs(KADU10_SRVREQ_REGISTERCONTAINER, BytesOf(c1), 1).oHead.rc, 0);
  EXPECT_EQ(letoh32(Stored().containerno), 0u);
  EXPECT_EQ(letoh32(Stored().flags.nWord) & KADUVOLFLAGS_ISCONTAINER, 0u);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_REGISTERCONTAINER, BytesOf(Key("ACME", "NONE"))),
            KADU10_SRVREP_UNKNOWN_VOLUMEID);
}

TEST_F(Containers, HasTagReadsTheTagRecord) {
  KADU10TAG_CONTROL* p = &core()->oTag;
  EXPECT_EQ(p->hastag(p, "ACME", "LTO", "C1"), 0);
  KADUVOLSKey k = Key("ACME", "C1");
  // Only the first byte is 1, the rest zero; hastag looks for the record under the volume key.
  uint8_t aTag[140] = {1};
  DBT dk{}, dd{};
  dk.data = &k;
  dk.size = sizeof(k);
  dd.data = aTag;
  dd.size = sizeof(aTag);
  ASSERT_EQ(p->pTag->put(p->pTag, nullptr, &dk, &dd, DB_AUTO_COMMIT), 0);
  EXPECT_EQ(p->hastag(p, "ACME", "LTO", "C1"), 1);
  EXPECT_EQ(p->hastag(p, "ACME", "LTO", "C2"), 0);
}

KADUCLUSTEREx ClusterArg(const char* psCustomer, uint32_t nNumber, const std::string& sName) {
  KADUCLUSTEREx o{};
  // All four customer bytes are copied, so callers must pass a four-character ID.
  memcpy(o.key.customerID, psCustomer, 4);
  o.key.number = htole32(nNumber);
  // The client fields are filled with marker bytes so a test can see whether the server touched
  // them; a name is cut to the field and has no NUL when full.
  memset(o.record.client1, 0xA1, sizeof(o.record.client1));
  memset(o.record.client2, 0xC2, sizeof(o.record.client2));
  memcpy(o.record.name, sName.data(), std::min(sName.size(), sizeof(o.record.name)));
  return o;
}

TEST_F(Containers, ClusterNamesAndNumbers) {
  struct Case {
    const char* psName;
    uint8_t nCode;
  };
  // An empty name and a name with a space are both refused as invalid values.
  const Case aRefused[] = {{"", KADU10_SRVREP_INVALID_VALUE}, {"TWO WORDS", KADU10_SRVREP_INVALID_VALUE}};
  for (const Case& o : aRefused)
    EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_PUTCLUSTER, BytesOf(ClusterArg("ACME", 0, o.psName))), o.nCode) << o.psName;

  // Number 0 asks for a new cluster: daily becomes ACME's 1, and the 80-character name becomes 2.
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_PUTCLUSTER, BytesOf(ClusterArg("ACME", 0, "daily"))), 0);
  const std::string sLong(80, 'w');
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_PUTCLUSTER, BytesOf(ClusterArg("ACME", 0, sLong))), 0);

  KADUCLUSTERKey oKey{{'A', 'C', 'M', 'E'}, htole32(1)};
  tcptest::Reply r = Call(KADU10_SRVREQ_GETCLUSTER, BytesOf(oKey));
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUCLUSTER));
  KADUCLUSTER oFirst;
  memcpy(&oFirst, r.aPayload.data(), sizeof(oFirst));
  EXPECT_EQ(std::string(oFirst.name), "DAILY");
  oKey.number = htole32(2);
  r = Call(KADU10_SRVREQ_GETCLUSTER, BytesOf(oKey));
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUCLUSTER));
  KADUCLUSTER oSecond;
  memcpy(&oSecond, r.aPayload.data(), sizeof(oSecond));
  EXPECT_EQ(std::string(oSecond.name, 80), std::string(80, 'W')) << "upper-cased to the field's end";
  EXPECT_EQ(oSecond.client2[0], 0xC2) << "the bytes after a full name are unchanged";
  EXPECT_EQ(oSecond.client2[35], 0xC2);

  // Cluster 0 answers with a placeholder record rather than an error.
  oKey.number = 0;
  r = Call(KADU10_SRVREQ_GETCLUSTER, BytesOf(oKey));
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUCLUSTER));
  KADUCLUSTER oUndefined;
  memcpy(&oUndefined, r.aPayload.data(), sizeof(oUndefined));
  EXPECT_EQ(std::string(oUndefined.name), "**UNDEFINED");
  oKey.number = htole32(9);
  // An unknown number fails as a read for both GET and PUT.
  EXPECT_EQ(Call(KADU10_SRVREQ_GETCLUSTER, BytesOf(oKey)).oHead.rc, KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_PUTCLUSTER, BytesOf(ClusterArg("ACME", 9, "X"))), KADU10_SRVREP_DB_READ_FAILED)
      << "an update of an unknown cluster";

  KADUCLUSTEREx oSame = ClusterArg("ACME", 1, "DAILY");
  // Carrying over the stored update field leaves the request the same as the stored record:
  // upper-case name and the same marker bytes.
  oSame.record.update = oFirst.update;
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_PUTCLUSTER, BytesOf(oSame)), KADU10_SRVREP_NO_CHANGE);
}

TEST_F(Containers, ClusterListsComeInKeyByteOrder) {
  DB* pDB = core()->oCluster.pCluster;
  // Three clusters are written straight into the database with little-endian number keys.
  for (uint32_t n : {1u, 2u, 256u}) {
    KADUCLUSTERKey k{{'A', 'C', 'M', 'E'}, htole32(n)};
    KADUCLUSTER r{};
    snprintf(r.name, sizeof(r.name), "N%u", n);
    DBT dk{}, dd{};
    dk.data = &k;
    dk.size = sizeof(k);
    dd.data = &r;
    dd.size = sizeof(r);
    ASSERT_EQ(pDB->put(pDB, nullptr, &dk, &dd, DB_AUTO_COMMIT), 0);
  }
  // ACME's three clusters give 4 rather than 257, and a customer with no clusters gives 1.
  EXPECT_EQ(core()->oCluster.getnewid(&core()->oCluster, "ACME"), 4u);
  EXPECT_EQ(core()->oCluster.getnewid(&core()->oCluster, "ZEBR"), 1u);
  const tcptest::Reply r = Call(KADU10_SRVREQ_LISTCLUSTER, Bytes{'A', 'C', 'M', 'E'});
  ASSERT_EQ(r.oHead.rc, 0);
  const std::vector<KADUCLUSTERITEM> a = Items<KADUCLUSTERITEM>(r);
  ASSERT_EQ(a.size(), 3u);
  // Keys compare bytewise: 256 is 00 01 00 00, 1 is 01 00 00 00 and 2 is 02 00 00 00, so 256 comes
  // first.
  EXPECT_EQ(letoh32(a[0].number), 256u);
  EXPECT_EQ(letoh32(a[1].number), 1u);
  EXPECT_EQ(letoh32(a[2].number), 2u);
}

}  // namespace

// Data-set names through the server's road on a real database: duplicates
// kept in the order added, the stored length trimmed after the name, the
// erase that takes all or nothing, and the access each request needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "kadu10/KADUDataSet.h"
#include "records/files/KADU10DSN.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

KADUVOLSKey VolumeKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

KADUDATASETEx AddArg(const KADUVOLSKey& oKey, const std::string& sName, uint8_t nReserved = 0x5A) {
  KADUDATASETEx o{};
  o.key = oKey;
  memset(o.record.reserved, nReserved, sizeof(o.record.reserved));
  memcpy(o.record.name, sName.data(), std::min(sName.size(), sizeof(o.record.name)));
  return o;
}

class DataSets : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10DSNControl_Init(&core()->oDSN, &core()->oDB), 1);
    ASSERT_NE(core()->oDSN.pDataSet, nullptr);
    ASSERT_NO_FATAL_FAILURE(Store(User("clerk", KADU_ACCESS_READ | KADU_ACCESS_WRITE)));
    ASSERT_NO_FATAL_FAILURE(Store(User("viewer", KADU_ACCESS_READ)));
    pClerk_ = LogOn("clerk");
  }
  void TearDown() override {
    pClerk_.reset();
    Road::TearDown();
    core()->oDSN.term(&core()->oDSN);
  }
  static KADUUSEREx User(const char* psID, uint8_t nAccess) {
    KADUUSEREx o = UserArg(psID, "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, nAccess};
    return o;
  }
  uint8_t Add(userroad::Client& c, const KADUDATASETEx& o) { return c.Code(KADU10_SRVREQ_ADDDSN, BytesOf(o)); }
  std::vector<KADUDATASET> List(userroad::Client& c, const KADUVOLSKey& oKey, uint8_t nExpect = 0) {
    tcptest::Reply r = c.Call(KADU10_SRVREQ_LISTDSN, BytesOf(oKey));
    EXPECT_EQ(r.oHead.rc, nExpect);
    std::vector<KADUDATASET> a(r.aPayload.size() / sizeof(KADUDATASET));
    EXPECT_EQ(r.aPayload.size() % sizeof(KADUDATASET), 0u);
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(KADUDATASET));
    return a;
  }
  // The stored sizes of the volume's records, in order.
  std::vector<size_t> StoredSizes(const KADUVOLSKey& oKey) {
    std::vector<size_t> a;
    for (const auto& [k, d] : Dump(core()->oDSN.pDataSet))
      if (k == BytesOf(oKey)) a.push_back(d.size());
    return a;
  }

  const KADUVOLSKey oVolume_ = VolumeKey("ACME", "LTO", "A00001");
  std::unique_ptr<userroad::Client> pClerk_;
};

TEST_F(DataSets, SameRecordTwiceIsKeptTwiceInOrderAndStampedByTheSession) {
  ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "PROD.BACKUP.G0001V00")), 0);
  ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "PROD.BACKUP.G0001V00")), 0);
  ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "PROD.ARCHIVE")), 0);
  // A volume that does not exist takes records too; a neighbour's stay apart.
  ASSERT_EQ(Add(*pClerk_, AddArg(VolumeKey("ACME", "LTO", "A00002"), "OTHER")), 0);
  const std::vector<KADUDATASET> a = List(*pClerk_, oVolume_);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_STREQ(a[0].name, "PROD.BACKUP.G0001V00");
  EXPECT_STREQ(a[1].name, "PROD.BACKUP.G0001V00");
  EXPECT_STREQ(a[2].name, "PROD.ARCHIVE");
  for (const KADUDATASET& o : a) {
    EXPECT_EQ(std::string(o.update.userid), "clerk");
    EXPECT_EQ(o.update.program.function, KADU10_SRVREQ_ADDDSN);
    EXPECT_NE(o.update.time.tv_sec, 0u);
    EXPECT_EQ(o.reserved[0], 0x5A);
    EXPECT_EQ(o.reserved[43], 0x5A);
  }
  EXPECT_EQ(StoredSizes(oVolume_), (std::vector<size_t>{100, 100, 92}));
}

TEST_F(DataSets, NameIsStoredUpToItsEndAndListedPaddedWithZeros) {
  KADUDATASETEx oFull = AddArg(oVolume_, std::string(KADUDATASET_NAMESIZE, 'N'));
  KADUDATASETEx oEmpty = AddArg(oVolume_, "");
  // Bytes after the name's end are not part of it.
  memcpy(oEmpty.record.name + 1, "GARBAGE", 7);
  ASSERT_EQ(Add(*pClerk_, oEmpty), 0);
  ASSERT_EQ(Add(*pClerk_, oFull), 0);
  EXPECT_EQ(StoredSizes(oVolume_), (std::vector<size_t>{80, 336}));
  const std::vector<KADUDATASET> a = List(*pClerk_, oVolume_);
  ASSERT_EQ(a.size(), 2u);
  const auto* p = reinterpret_cast<const uint8_t*>(&a[0]);
  for (size_t i = KADUDATASET_HEADSIZE; i < sizeof(KADUDATASET); ++i) ASSERT_EQ(p[i], 0) << "offset " << i;
  EXPECT_EQ(std::string(a[1].name, KADUDATASET_NAMESIZE), std::string(KADUDATASET_NAMESIZE, 'N'));
}

TEST_F(DataSets, EraseTakesEveryRecordOfTheVolumeAndOnlyThose) {
  const KADUVOLSKey oOther = VolumeKey("ACME", "LTO", "A00002");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "DS" + std::to_string(i))), 0);
  ASSERT_EQ(Add(*pClerk_, AddArg(oOther, "KEEP")), 0);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_)), 0);
  EXPECT_TRUE(List(*pClerk_, oVolume_).empty());
  EXPECT_EQ(List(*pClerk_, oOther).size(), 1u);
  // Nothing left to erase is no failure.
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_)), 0);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(VolumeKey("ACME", "LTO", "NONE"))), 0);
}

TEST_F(DataSets, AccessDecidesPerRequest) {
  ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "DS")), 0);
  auto pViewer = LogOn("viewer");
  EXPECT_EQ(List(*pViewer, oVolume_).size(), 1u);
  EXPECT_EQ(Add(*pViewer, AddArg(oVolume_, "DS")), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pViewer->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_)), KADU10_SRVREP_SECURITY_VIOLATION);
  const KADUVOLSKey oForeign = VolumeKey("ZEBR", "LTO", "A00001");
  EXPECT_EQ(Add(*pClerk_, AddArg(oForeign, "DS")), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_LISTDSN, BytesOf(oForeign)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oForeign)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(List(*pClerk_, oVolume_).size(), 1u);
}

// Another transaction holds the volume's records: every try of the erase
// waits for its lock until the lock's time-out, enforced here as a busy
// server's other lock requests would, ends the try; the retries run out.
// The erase must then answer 38 and leave every record, never a part of
// them deleted and 0.
TEST_F(DataSets, EraseThatCannotFinishAnswers38AndLeavesEveryRecord) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Add(*pClerk_, AddArg(oVolume_, "DS" + std::to_string(i))), 0);
  DB* pDB = core()->oDSN.pDataSet;
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB_TXN* pBlocker = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pBlocker, 0), 0);
  KADUVOLSKey oKey = oVolume_;
  KADUDATASET oRecord{};
  DBT k = {}, d = {};
  k.data = &oKey;
  k.size = sizeof(oKey);
  d.data = &oRecord;
  d.size = KADUDATASET_HEADSIZE;
  ASSERT_EQ(pDB->put(pDB, pBlocker, &k, &d, 0), 0);
  // The lock time-outs are enforced beside the erase; its own reply is read
  // before anything else goes on the connection, however long its tries take.
  std::atomic<bool> bErased{false};
  std::thread oExpiry([&] {
    while (!bErased) {
      pEnv->lock_detect(pEnv, 0, DB_LOCK_EXPIRE, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const tcptest::Reply r = pClerk_->Call(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_));
  bErased = true;
  oExpiry.join();
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_DELETE_FAILED);
  EXPECT_NE(r.oHead.feedback, 0) << "the Berkeley DB error travels in the feedback byte";
  EXPECT_GE(CountLines(oHome_.ErrorFile(), "Retrying after deadlock"), 99u) << "the whole erase was redone";
  ASSERT_EQ(pBlocker->abort(pBlocker), 0);
  EXPECT_EQ(List(*pClerk_, oVolume_).size(), 3u);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_)), 0);
  EXPECT_TRUE(List(*pClerk_, oVolume_).empty());
}

TEST_F(DataSets, ClosedDatabaseAnswersWithoutCrashing) {
  core()->oDSN.term(&core()->oDSN);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_LISTDSN, BytesOf(oVolume_)), KADU10_SRVREP_DB_CURSOR_FAILED);
  EXPECT_EQ(pClerk_->Code(KADU10_SRVREQ_ERASEDSN, BytesOf(oVolume_)), KADU10_SRVREP_DB_OPEN_FAILED);
  EXPECT_EQ(Add(*pClerk_, AddArg(oVolume_, "DS")), KADU10_SRVREP_DB_OPEN_FAILED);
  ASSERT_EQ(KADU10DSNControl_Init(&core()->oDSN, &core()->oDB), 1);
}

}  // namespace

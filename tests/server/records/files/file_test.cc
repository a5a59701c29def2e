// Uploaded files through the server's road on a real database, with faults
// injected into the section deletes: a removal that fails part-way leaves
// the file whole and readable, and answers 38.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUFile.h"
#include "records/files/KADU10File.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// The section database's own delete, and the section number whose delete fails.
int (*gRealDelete)(DB*, DB_TXN*, DBT*, u_int32_t) = nullptr;
// Read by FailingDelete on every call. UINT32_MAX matches no section number these tests upload, so
// while it holds, every delete goes through to the real one.
std::atomic<uint32_t> gFailingSection{UINT32_MAX};

// Stands in for the section database's del. It copies at most sizeof(key) bytes of the key, so a
// shorter key leaves the rest zero. It compares the little-endian section number with
// gFailingSection and answers EIO on a match. Any other key goes to the saved gRealDelete with the
// same arguments, so gRealDelete must be set before this is installed.
int FailingDelete(DB* pDB, DB_TXN* pTxn, DBT* pKey, u_int32_t nFlags) {
  KADUFILESECTIONKey o{};
  memcpy(&o, pKey->data, std::min<size_t>(pKey->size, sizeof(o)));
  if (le32toh(o.section) == gFailingSection.load()) return EIO;
  return gRealDelete(pDB, pTxn, pKey, nFlags);
}

class Files : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    // Both areas run on the road's own database. TearDown closes them only after Road::TearDown.
    ASSERT_EQ(KADU10CustomerControl_Init(&core()->oCustomer, &core()->oDB), 1);
    ASSERT_EQ(KADU10FileControl_Init(&core()->oFile, &core()->oDB), 1);
    // Needed because the delete test swaps pSection's del pointer.
    ASSERT_NE(core()->oFile.pSection, nullptr);
    DB* pCustomers = core()->oCustomer.pCustomer;
    KADUCUSTOMER oCustomer{};
    DBT k = {}, d = {};
    // An all-zero customer record stored directly under the 4-byte key "ACME", with no NUL, so
    // uploads for ACME have a customer.
    k.data = const_cast<char*>("ACME");
    k.size = 4;
    d.data = &oCustomer;
    d.size = sizeof(oCustomer);
    ASSERT_EQ(pCustomers->put(pCustomers, nullptr, &k, &d, 0), 0);
    KADUUSEREx o = UserArg("owner", "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER};
    ASSERT_NO_FATAL_FAILURE(Store(o));
    pOwner_ = LogOn("owner");
  }
  void TearDown() override {
    // Puts the real delete back before the area is closed, even when a test stopped early after
    // installing FailingDelete.
    if (gRealDelete != nullptr) core()->oFile.pSection->del = gRealDelete;
    gRealDelete = nullptr;
    pOwner_.reset();
    Road::TearDown();
    core()->oFile.term(&core()->oFile);
    core()->oCustomer.term(&core()->oCustomer);
  }
  // Uploads and registers nSections sections of 1000 bytes: the file's key.
  KADUFILEKey AddFile(uint32_t nSections) {
    // The first section goes out with upload 0. Each reply's misc becomes the upload number for
    // the next section and for ADDFILE, so every section joins the upload the server opened.
    uint32_t nUpload = 0;
    // A running CRC over the sections in the order sent. For 4 sections the record says size 4000
    // and carries the CRC of 'a'x1000 through 'd'x1000.
    uLong nCRC = crc32(0L, Z_NULL, 0);
    for (uint32_t i = 0; i < nSections; ++i) {
      auto p = std::make_unique<KADUFILESECTION>();
      memset(p.get(), 0, sizeof(*p));
      memcpy(p->customerID, "ACME", 4);
      p->upload = htole32(nUpload);
      p->section = htole32(i);
      p->length = htole32(1000);
      memset(p->data, 'a' + static_cast<int>(i), 1000);
      nCRC = crc32(nCRC, p->data, 1000);
      tcptest::Reply r = pOwner_->Call(KADU10_SRVREQ_UPLOADFILESECTION, BytesOf(*p));
      EXPECT_EQ(r.oHead.rc, 0);
      nUpload = r.oHead.misc;
    }
    KADUFILEELEMENT o{};
    memcpy(o.key.customerID, "ACME", 4);
    o.key.upload = htole32(nUpload);
    o.record.crc = htole32(static_cast<uint32_t>(nCRC));
    // Multiplied in 64 bits so the size cannot wrap in uint32_t.
    o.record.size = htole64(uint64_t{1000} * nSections);
    memcpy(o.record.name, "plan", 4);
    tcptest::Reply r = pOwner_->Call(KADU10_SRVREQ_ADDFILE, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    KADUFILEADDED oAdded{};
    // The payload is copied only at its exact size. Otherwise the key's server, client and upload
    // stay zero.
    if (r.aPayload.size() == sizeof(oAdded)) memcpy(&oAdded, r.aPayload.data(), sizeof(oAdded));
    KADUFILEKey k{};
    memcpy(k.customerID, "ACME", 4);
    k.server = oAdded.server;
    k.client = oAdded.client;
    k.upload = oAdded.upload;
    return k;
  }
  // Only the reply code matters: 0 means the section is still there to download.
  uint8_t Download(const KADUFILEKey& k, uint32_t nSection) {
    KADUFILESECTIONKey s{k, htole32(nSection)};
    return pOwner_->Code(KADU10_SRVREQ_DOWNLOADFILESECTION, BytesOf(s));
  }

  std::unique_ptr<userroad::Client> pOwner_;
};

TEST_F(Files, DeleteFailingPartWayKeepsTheWholeFile) {
  const KADUFILEKey k = AddFile(4);
  // The key's server field must be the value the message names, or the other checks would target
  // another file.
  ASSERT_EQ(le32toh(k.server), 7u) << "the server-start counter";
  DB* pSection = core()->oFile.pSection;
  // Saved before the swap so that FailingDelete and TearDown can both reach the real delete.
  gRealDelete = pSection->del;
  pSection->del = FailingDelete;
  // The first, a middle and the last section in turn. Each failure must leave the file and all
  // four sections readable before the next attempt.
  for (uint32_t nFailing : {0u, 2u, 3u}) {
    gFailingSection = nFailing;
    EXPECT_EQ(pOwner_->Code(KADU10_SRVREQ_DELETEFILE, BytesOf(k)), KADU10_SRVREP_DB_DELETE_FAILED) << nFailing;
    EXPECT_EQ(pOwner_->Code(KADU10_SRVREQ_GETFILE, BytesOf(k)), 0) << nFailing;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Download(k, i), 0) << nFailing << " " << i;
  }
  // With no section failing, the same delete now succeeds and everything of the file is gone.
  gFailingSection = UINT32_MAX;
  EXPECT_EQ(pOwner_->Code(KADU10_SRVREQ_DELETEFILE, BytesOf(k)), 0);
  EXPECT_EQ(pOwner_->Code(KADU10_SRVREQ_GETFILE, BytesOf(k)), KADU10_SRVREP_DB_READ_FAILED);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Download(k, i), KADU10_SRVREP_FILEUPLOADFAILED) << i;
}

TEST_F(Files, RemoveStopsAtTheFirstMissingSection) {
  const KADUFILEKey kFirst = AddFile(2);
  const KADUFILEKey kSecond = AddFile(3);
  KADU10FILE_CONTROL* p = &core()->oFile;
  // A transaction in the file database's own environment, so remove runs inside the caller's
  // transaction.
  DB_ENV* pEnv = p->pFile->get_env(p->pFile);
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  int nResult = -1;
  // remove takes host-order numbers, hence le32toh. It answers 0 and sets nResult to 0 on success.
  EXPECT_EQ(p->remove(p, "ACME", le32toh(kFirst.server), le32toh(kFirst.client), le32toh(kFirst.upload), pTxn,
                      &nResult),
            0u);
  EXPECT_EQ(nResult, 0);
  EXPECT_EQ(p->remove(p, "ACME", le32toh(kFirst.server), le32toh(kFirst.client), le32toh(kFirst.upload), pTxn,
                      &nResult),
            uint32_t{KADU10_SRVREP_DB_DELETE_FAILED});
  EXPECT_EQ(nResult, DB_NOTFOUND) << "a file gone already says so";
  // Committed before the downloads, which go through the server outside pTxn.
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  EXPECT_EQ(Download(kFirst, 0), KADU10_SRVREP_FILEUPLOADFAILED);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Download(kSecond, i), 0) << "another upload's sections stay";
}

}  // namespace

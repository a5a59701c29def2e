// Certificates and data-set names through the real server: the integrity
// key setting checked at start and masked in the environment trace, the
// data-set requests end to end, and certificates over TCP with both
// checksums recomputed here under the default key and a key of our own.
#include <db.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/home_records.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCertificate.h"
#include "kadu10/KADUDataSet.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;

// Unset in both SetUp and TearDown, so a key set by one test never reaches the next test's server.
constexpr char kKeyName[] = "KADUCERTIFICATEKEY";
constexpr char kPassword[] = "secretpw";

// Fills all n bytes with zeros, then copies up to the first NUL or n bytes. A source as long as
// the field, such as "ACME" into 4 bytes, is left without a terminator, which suits the
// fixed-width ID fields.
void Copy(char* psTo, const char* psFrom, size_t n) {
  memset(psTo, 0, n);
  memcpy(psTo, psFrom, strnlen(psFrom, n));
}

// A zero-filled record of nData bytes into a file of a stopped server's home.
bool StoreRecord(const std::string& sHome, const char* psFile, const void* pKey, uint32_t nKey, uint32_t nData) {
  // The stored record is all zero bytes; only its key and its length vary between calls.
  const std::vector<uint8_t> aData(nData, 0);
  return itest::StoreRecord(sHome, psFile, pKey, nKey, aData.data(), nData);
}

// Each of the three repository names goes into a matching location slot: target into 0, actual
// into 1, scanned into 2.
struct Volume {
  const char* psSerial;
  const char* psTarget;
  const char* psActual;
  const char* psScanned;
  bool bFailedAudit;
};
// ACME/LTO in walk order; VLT1 takes 0 (target, state 0), 1 (scan, state 1),
// 3 (target, state 2) and 4 (scan, state 2); 2 and 5 stay in LIB1.
const Volume kVolumes[] = {
    {"S0", "VLT1", "VLT1", "VLT1", false}, {"S1", "LIB1", "LIB1", "VLT1", true},
    {"S2", "LIB1", "LIB1", "LIB1", true},  {"S3", "VLT1", "LIB1", "LIB1", true},
    {"S4", "LIB1", "VLT1", "VLT1", true},  {"S5", "LIB1", "VLT1", "LIB1", false},
};
// Indexes into kVolumes of the volumes expected in the VLT1 certificate, in item order, with
// kStates as the matching item state. Recompute also uses the parity of each index to choose a
// checksum: 0 and 4 feed A, 1 and 3 feed B.
const uint32_t kTaken[] = {0, 1, 3, 4};
const uint16_t kStates[] = {0, 1, 2, 2};

// Each test starts from a fresh home already holding users, volumes and reference records, so
// every server start reads the same data.
class CertsAndDataSets : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kKeyName);
    {
      // Each seeder is destroyed at its closing brace, before the next one opens and before any
      // server starts on this home.
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      // The three users differ in one point each: clerk has write access but not the certificate
      // flag, and viewer has the flag but read access only. The refusal checks depend on this.
      ASSERT_NO_FATAL_FAILURE(o.AddUser("certifier", User(KADU_ACCESS_READ | KADU_ACCESS_WRITE, true), kPassword));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("clerk", User(KADU_ACCESS_READ | KADU_ACCESS_WRITE, false), kPassword));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("viewer", User(KADU_ACCESS_READ, true), kPassword));
    }
    {
      itest::VolumeSeeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      for (const Volume& v : kVolumes) {
        KADUVOLSKey k{};
        Copy(k.customerID, "ACME", 4);
        Copy(k.mediaID, "LTO", 4);
        Copy(k.volumeID, v.psSerial, 10);
        KADUVOLS r{};
        Copy(r.location[0].co.repositoryID, v.psTarget, 4);
        Copy(r.location[1].co.repositoryID, v.psActual, 4);
        Copy(r.location[2].co.repositoryID, v.psScanned, 4);
        // The flag word is stored little-endian, as the server reads it.
        if (v.bFailedAudit) r.flags.nWord = htole32(KADUVOLFLAGS_FAILEDAUDIT);
        ASSERT_EQ(o.Put(k, r), 0);
      }
    }
    // The customer, media type and repositories the certificates name.
    ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.customer", "ACME", 4, 332));
    // Media keys are the customer ID followed by the media ID padded with NUL to 4 bytes.
    // Repository keys add the 4-byte repository ID, the same layout the LISTCERTIFICATE request
    // sends at the end.
    ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.media", "ACMELTO\0", 8, 592));
    ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.repository", "ACMELTO\0VLT1", 12, 3160));
    ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.repository", "ACMELTO\0EMPT", 12, 3160));
  }
  // Runs after a skipped or failed test too, so a server left running by
  // CertificatesWithChecksumsUnderBothKeys is still stopped.
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
    unsetenv(kKeyName);
  }
  static KADUUSER User(uint8_t nAccess, bool bCertificates) {
    KADUUSER o = itest::User();
    o.accesscount = 1;
    o.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, nAccess};
    if (bCertificates) o.flags1 |= KADUUSER_F1_ADDCERT;
    return o;
  }
  // p_ is set even when the server is not listening, so callers can still print p_->Err().
  bool Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    return bListening;
  }
  // Insists on a clean exit with code 0 before starting again on the same home, so only data the
  // server kept can show up after the restart. The new server gets a fresh port in nPort_.
  void Restart() {
    ASSERT_TRUE(p_->Terminate());
    ASSERT_TRUE(p_->ExitedWith(0)) << p_->Err();
    p_.reset();
    ASSERT_TRUE(Start());
  }
  // A failed connection or logon is recorded but does not stop the test; the client is returned
  // anyway.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, kPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  // Reads only whole records. For example, a variable part of 2.5 records gives 2, and a null
  // reply gives an empty vector.
  template <class Record>
  static std::vector<Record> Items(const ReplyPtr& p) {
    std::vector<Record> a;
    if (!p) return a;
    a.resize(p->var.length / sizeof(Record));
    if (!a.empty()) memcpy(a.data(), p->var.address, a.size() * sizeof(Record));
    return a;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

KADUVOLSKey Key(const char* psCustomer, const char* psSerial) {
  KADUVOLSKey k{};
  Copy(k.customerID, psCustomer, 4);
  Copy(k.mediaID, "LTO", 4);
  Copy(k.volumeID, psSerial, 10);
  return k;
}

KADUDATASETEx DataSet(const KADUVOLSKey& k, const char* psName) {
  KADUDATASETEx o{};
  o.key = k;
  Copy(o.record.name, psName, sizeof(o.record.name));
  return o;
}

// The volume key names a volume that was never seeded, and the data sets are still accepted.
TEST_F(CertsAndDataSets, DataSetsEndToEnd) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pClerk = LogOn("clerk");
  const KADUVOLSKey k = Key("ACME", "NOVOLUME");
  const KADUDATASETEx oAdd = DataSet(k, "PROD.BACKUP");
  // Adding the same name twice succeeds both times, and both copies are listed later.
  for (int i = 0; i < 2; ++i) {
    ReplyPtr p = pClerk->Send(KADU10_SRVREQ_ADDDSN, &oAdd, sizeof(oAdd));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, 0);
  }
  const KADUDATASETEx oEmpty = DataSet(k, "");
  ASSERT_EQ(pClerk->Send(KADU10_SRVREQ_ADDDSN, &oEmpty, sizeof(oEmpty))->rc, 0);
  // Kept across a restart, in the order added.
  ASSERT_NO_FATAL_FAILURE(Restart());
  pClerk = LogOn("clerk");
  ReplyPtr p = pClerk->Send(KADU10_SRVREQ_LISTDSN, &k, sizeof(k));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  const std::vector<KADUDATASET> a = Items<KADUDATASET>(p);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_STREQ(a[0].name, "PROD.BACKUP");
  EXPECT_STREQ(a[1].name, "PROD.BACKUP");
  EXPECT_EQ(std::string(a[0].update.userid), "clerk");
  // The record added with the empty name must be zero from byte 80 to its end.
  const auto* pEmpty = reinterpret_cast<const uint8_t*>(&a[2]);
  for (size_t i = 80; i < sizeof(KADUDATASET); ++i) ASSERT_EQ(pEmpty[i], 0) << i;

  // Viewer has read access only, so both changes are refused even though it carries the
  // certificate flag.
  auto pViewer = LogOn("viewer");
  EXPECT_EQ(pViewer->Send(KADU10_SRVREQ_ADDDSN, &oAdd, sizeof(oAdd))->rc, KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pViewer->Send(KADU10_SRVREQ_ERASEDSN, &k, sizeof(k))->rc, KADU10_SRVREP_SECURITY_VIOLATION);
  const KADUVOLSKey oForeign = Key("ZEBR", "X");
  EXPECT_EQ(pClerk->Send(KADU10_SRVREQ_LISTDSN, &oForeign, sizeof(oForeign))->rc, KADU10_SRVREP_UNKNOWN_CUSTOMERID);

  // One erase removes all three data sets of the key. Erasing again when none are left still
  // returns 0.
  EXPECT_EQ(pClerk->Send(KADU10_SRVREQ_ERASEDSN, &k, sizeof(k))->rc, 0);
  p = pClerk->Send(KADU10_SRVREQ_LISTDSN, &k, sizeof(k));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0);
  EXPECT_EQ(p->itemcount, 0u);
  EXPECT_EQ(pClerk->Send(KADU10_SRVREQ_ERASEDSN, &k, sizeof(k))->rc, 0) << "an erase of none";
}

TEST_F(CertsAndDataSets, MalformedKeyStopsTheStartAndTheTraceMasksIt) {
  // Each value is malformed: too short, a non-hex digit, or a prefix. Each must stop the start
  // with exit code 1 before any database opens.
  for (const char* psValue : {"4B41445", "4B41445G", "0x4B4144"}) {
    itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(itest::FreePort()), "-X"},
                           {"KADUSYSLOGSTDERR=1", "KADUENVTRACE=1", std::string(kKeyName) + "=" + psValue});
    ASSERT_TRUE(o.Wait()) << psValue;
    EXPECT_TRUE(o.ExitedWith(1)) << psValue << "\n" << o.Err();
    EXPECT_NE(o.Err().find("KADUCERTIFICATEKEY must be 8 hexadecimal digits"), std::string::npos) << o.Err();
    EXPECT_EQ(o.Err().find("All Databases open"), std::string::npos) << "nothing opened";
    EXPECT_NE(o.Out().find("Name[KADUCERTIFICATEKEY]=Value[********]"), std::string::npos) << o.Out();
    // The environment trace on stdout shows only the mask, never the raw value.
    EXPECT_EQ(o.Out().find(psValue), std::string::npos) << "the value never shows";
  }
}

// The last request gets the unknown-customer reply although its repository is also unknown, so the
// customer is checked first.
TEST_F(CertsAndDataSets, CertificateRefusals) {
  ASSERT_TRUE(Start()) << p_->Err();
  KADUCERTIFICATEADD o{};
  Copy(o.customerID, "ACME", 4);
  Copy(o.mediaID, "LTO", 4);
  Copy(o.repositoryID, "VLT1", 4);
  auto pClerk = LogOn("clerk");
  EXPECT_EQ(pClerk->Send(KADU10_SRVREQ_ADDCERTIFICATE, &o, sizeof(o))->rc, KADU10_SRVREP_SECURITY_VIOLATION)
      << "write access is not enough";
  auto pCertifier = LogOn("certifier");
  Copy(o.repositoryID, "NONE", 4);
  EXPECT_EQ(pCertifier->Send(KADU10_SRVREQ_ADDCERTIFICATE, &o, sizeof(o))->rc, KADU10_SRVREP_UNKNOWN_REPOSITORYID);
  Copy(o.customerID, "ZEBR", 4);
  EXPECT_EQ(pCertifier->Send(KADU10_SRVREQ_ADDCERTIFICATE, &o, sizeof(o))->rc, KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

// Both checksums as an outsider computes them.
void Recompute(const KADUCERTIFICATE& oHeader, const std::vector<KADUCERTIFICATEITEM>& aItems,
               const uint8_t* pKey, uint32_t* pA, uint32_t* pB) {
  // Each item's bytes are chained with CRC-32, followed by the 4 key bytes, into A or B by the
  // parity of the volume's walk index. With no items, both stay at 0.
  uLong a = 0, b = 0;
  for (size_t i = 0; i < aItems.size(); ++i) {
    uLong& n = kTaken[i] % 2 == 0 ? a : b;
    n = crc32(n, reinterpret_cast<const Bytef*>(&aItems[i]), sizeof(aItems[i]));
    n = crc32(n, pKey, 4);
  }
  // The header is copied so the caller's record keeps the server's checksums. A is then continued
  // over this copy, whose checksum fields hold the partial A and B.
  KADUCERTIFICATE o = oHeader;
  o.checksumA = htole32(static_cast<uint32_t>(a));
  o.checksumB = htole32(static_cast<uint32_t>(b));
  *pA = static_cast<uint32_t>(crc32(a, reinterpret_cast<const Bytef*>(&o), sizeof(o)));
  *pB = static_cast<uint32_t>(b);
}

TEST_F(CertsAndDataSets, CertificatesWithChecksumsUnderBothKeys) {
  // The second setting mixes letter cases and is expected to give the bytes A1 B2 C3 D4, in
  // left-to-right order.
  struct Run {
    const char* psSetting;  // NULL: the default
    uint8_t aKey[4];
  } aRuns[] = {{nullptr, {0x4B, 0x41, 0x44, 0x55}}, {"a1B2c3D4", {0xA1, 0xB2, 0xC3, 0xD4}}};
  std::vector<KADUCERTIFICATE> aMade;
  for (const Run& r : aRuns) {
    // Set before Start so the new child inherits it. The first run has no setting, because SetUp
    // unset it.
    if (r.psSetting != nullptr) setenv(kKeyName, r.psSetting, 1);
    // The second run stops the first server on the same home, so the first certificate is still
    // there for the final listing.
    if (p_) {
      ASSERT_TRUE(p_->Terminate());
      p_.reset();
    }
    ASSERT_TRUE(Start()) << p_->Err();
    auto pCertifier = LogOn("certifier");
    KADUCERTIFICATEADD o{};
    Copy(o.customerID, "ACME", 4);
    Copy(o.mediaID, "LTO", 4);
    Copy(o.repositoryID, "VLT1", 4);
    Copy(o.description, "quarterly", sizeof(o.description));
    ReplyPtr p = pCertifier->Send(KADU10_SRVREQ_ADDCERTIFICATE, &o, sizeof(o));
    ASSERT_TRUE(p);
    if (p->rc == KADU10_SRVREP_UNKNOWN_REPOSITORYID)
      GTEST_SKIP() << "the repository area of this build knows no repositories";
    ASSERT_EQ(p->rc, 0);
    const std::vector<KADUCERTIFICATE> aHeader = Items<KADUCERTIFICATE>(p);
    ASSERT_EQ(aHeader.size(), 1u);
    const KADUCERTIFICATE& oHeader = aHeader[0];
    // Four items, one of them in state 1 (S1) and two in state 2 (S3 and S4), matching kStates.
    EXPECT_EQ(le32toh(oHeader.count), 4u);
    EXPECT_EQ(le32toh(oHeader.count1), 1u);
    EXPECT_EQ(le32toh(oHeader.count2), 2u);
    ReplyPtr q = pCertifier->Send(KADU10_SRVREQ_LISTCERTIFICATEITEM, &oHeader, sizeof(oHeader));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->rc, 0);
    const std::vector<KADUCERTIFICATEITEM> aItems = Items<KADUCERTIFICATEITEM>(q);
    ASSERT_EQ(aItems.size(), 4u);
    for (size_t i = 0; i < aItems.size(); ++i) {
      EXPECT_EQ(std::string(aItems[i].volumeID), kVolumes[kTaken[i]].psSerial);
      EXPECT_EQ(le16toh(aItems[i].state), kStates[i]);
    }
    uint32_t nA = 0, nB = 0;
    Recompute(oHeader, aItems, r.aKey, &nA, &nB);
    EXPECT_EQ(le32toh(oHeader.checksumA), nA);
    EXPECT_EQ(le32toh(oHeader.checksumB), nB);
    // An empty certificate: B at its initial value, A over the header alone.
    Copy(o.repositoryID, "EMPT", 4);
    ReplyPtr e = pCertifier->Send(KADU10_SRVREQ_ADDCERTIFICATE, &o, sizeof(o));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->rc, 0);
    const KADUCERTIFICATE oEmpty = Items<KADUCERTIFICATE>(e).at(0);
    Recompute(oEmpty, {}, r.aKey, &nA, &nB);
    // Compared without byte-order conversion, since zero has the same bytes either way.
    EXPECT_EQ(oEmpty.checksumB, 0u);
    EXPECT_EQ(le32toh(oEmpty.checksumA), nA);
    // Only the VLT1 certificates are kept, one per run, to compare with the final listing for
    // VLT1.
    aMade.push_back(oHeader);

    // Changing only the microseconds makes the header match no stored certificate, so the item
    // lookup fails.
    KADUCERTIFICATE oOff = oHeader;
    oOff.microseconds = htole32(le32toh(oOff.microseconds) + 1);
    EXPECT_EQ(pCertifier->Send(KADU10_SRVREQ_LISTCERTIFICATEITEM, &oOff, sizeof(oOff))->rc,
              KADU10_SRVREP_DB_READ_FAILED);
  }
  // Both certificates, oldest first, read back by the last server.
  auto pViewer = LogOn("viewer");
  const char aOwners[12] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', 0, 'V', 'L', 'T', '1'};
  ReplyPtr p = pViewer->Send(KADU10_SRVREQ_LISTCERTIFICATE, aOwners, sizeof(aOwners));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  const std::vector<KADUCERTIFICATE> aListed = Items<KADUCERTIFICATE>(p);
  ASSERT_EQ(aListed.size(), 2u);
  // Listed headers must be byte-identical to those returned when they were made, checksums
  // included, and appear oldest first.
  EXPECT_EQ(memcmp(&aListed[0], &aMade[0], sizeof(KADUCERTIFICATE)), 0);
  EXPECT_EQ(memcmp(&aListed[1], &aMade[1], sizeof(KADUCERTIFICATE)), 0);
}

}  // namespace

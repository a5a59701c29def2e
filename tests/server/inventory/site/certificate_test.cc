// Certificates through the server's road on a real database: the volumes a
// certificate takes and the state of each, both checksums recomputed here
// with zlib under the default and another integrity key, the key order of
// the certificate database, and the requests' refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/site/KADU10Certificate.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADUCertificate.h"
#include "kadu10/KADUUser.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// Drives the certificate requests through the server road against a real database. SetUp opens the
// volume, repository and certificate controls, makes repository validation accept only VLT1 and
// LIB1, stores three users, writes kVolumes straight into the volume database and logs on the
// certifier. Add, Items and List send the add, item-list and header-list requests and unpack the
// replies. CheckVault1 compares a VLT1 certificate's items, counts and checksums with kVault1 and
// with what Recompute derives using zlib. The integrity key comes from the variable named
// KADU10CERTIFICATE_KEYNAME; SetUp and TearDown unset it, so a test that sets it must initialise
// the certificate control again. The last two tests call the key comparison and the key parsing
// and loading directly.
constexpr char kCustomer[] = "ACME";
constexpr char kMedia[] = "LTO";
constexpr char kVault[] = "VLT1";

// The repositories the fixture knows: VLT1 and LIB1 of every customer.
int KnownRepository(KADU10REPOSITORY_CONTROL*, KADU10SESSION* pSession, const char*, const char*,
                    const char* psRepository, KADUREPOSITORY* pRecord) {
  *pRecord = KADUREPOSITORY{};
  // Only the first four bytes are compared, the width of a repository ID, so a longer name
  // starting with VLT1 also counts as known.
  if (strncmp(psRepository, "VLT1", 4) == 0 || strncmp(psRepository, "LIB1", 4) == 0) return 0;
  // An unknown repository posts the UNKNOWN_REPOSITORYID reply through the session when there is
  // one, then returns DB_NOTFOUND; the refusal cases rely on that code.
  if (pSession != nullptr) pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_REPOSITORYID, "test");
  return DB_NOTFOUND;
}

// The whole field is zeroed first, then at most n characters are copied; a source of n or more
// characters fills the field with no terminating NUL.
void Copy(char* psTo, const char* psFrom, size_t n) {
  memset(psTo, 0, n);
  memcpy(psTo, psFrom, strnlen(psFrom, n));
}

// The three repository IDs go into locations 0, 1 and 2 of the volume record, as listed beside
// each one.
struct Volume {
  const char* psCustomer;
  const char* psMedia;
  const char* psSerial;
  const char* psTarget;   // location 0
  const char* psActual;   // location 1
  const char* psScanned;  // location 2
  bool bFailedAudit;
};

// Walk order of ACME/LTO is serial order: A0 (0), A1 (1), ... A6 (6).
const Volume kVolumes[] = {
    {"ACME", "LTO", "A0", "VLT1", "VLT1", "VLT1", false},  // 0 taken by target, state 0
    {"ACME", "LTO", "A1", "LIB1", "LIB1", "VLT1", true},   // 1 taken by scan, failed, not confirmed: state 1
    {"ACME", "LTO", "A2", "LIB1", "LIB1", "LIB1", true},   // 2 not taken
    {"ACME", "LTO", "A3", "VLT1", "VLT1", "VLT1", true},   // 3 taken, failed and confirmed: state 2
    {"ACME", "LTO", "A4", "VLT1", "LIB1", "LIB1", true},   // 4 taken by target, confirmed elsewhere: state 2
    {"ACME", "LTO", "A5", "LIB1", "VLT1", "LIB1", false},  // 5 only actually there: not taken
    {"ACME", "LTO", "A6", "VLT1", "LIB1", "VLT1", false},  // 6 taken, state 0
    {"ACME", "LT", "A9", "VLT1", "VLT1", "VLT1", false},   // another media type sorting before
    {"ACME", "LTO2", "A0", "VLT1", "VLT1", "VLT1", false},  // and one sorting after
    {"ACMF", "LTO", "A0", "VLT1", "VLT1", "VLT1", false},  // another customer
};

class Certificates : public userroad::Road {
 protected:
  void SetUp() override {
    // The key variable is cleared before the certificate control is initialised, so the control
    // loads the default key.
    unsetenv(KADU10CERTIFICATE_KEYNAME);
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    KADU10CORE_CONTROL* c = core();
    // The volume control comes first because the repository control is given its address; the
    // certificate control is initialised last.
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
    // Replacing validate after Init overrides whatever Init installed, for every request made in
    // the test.
    c->oRepository.validate = KnownRepository;
    ASSERT_EQ(KADU10CertificateControl_Init(&c->oCertificate, &c->oDB), 1);
    ASSERT_NE(c->oCertificate.pCertificate, nullptr);
    // The certifier's "AC*" pattern covers ACME and ACMF. The clerk has write access but lacks the
    // certificate flag, and the viewer has the flag but only read access; the refusal test uses
    // both differences.
    ASSERT_NO_FATAL_FAILURE(Store(User("certifier", "AC*", KADU_ACCESS_READ | KADU_ACCESS_WRITE, true)));
    ASSERT_NO_FATAL_FAILURE(Store(User("clerk", "ACME", KADU_ACCESS_READ | KADU_ACCESS_WRITE, false)));
    ASSERT_NO_FATAL_FAILURE(Store(User("viewer", "ACME", KADU_ACCESS_READ, true)));
    // The volumes go straight into the volume database, with no request involved, before anyone
    // logs on.
    for (const Volume& v : kVolumes) ASSERT_EQ(Put(v), 0) << v.psSerial;
    pCertifier_ = LogOn("certifier");
  }
  void TearDown() override {
    // The client is dropped before Road::TearDown, and the controls are ended in the reverse of
    // their Init order.
    pCertifier_.reset();
    Road::TearDown();
    core()->oCertificate.term(&core()->oCertificate);
    core()->oRepository.term(&core()->oRepository);
    core()->oVolume.term(&core()->oVolume);
    unsetenv(KADU10CERTIFICATE_KEYNAME);
  }

  // Each user has a single access entry, and its pattern is cut to the 4-byte customer field.
  static KADUUSEREx User(const char* psID, const char* psPattern, uint8_t nAccess, bool bCertificates) {
    KADUUSEREx o = UserArg(psID, "", 3);
    o.user.accesscount = 1;
    Copy(o.user.access[0].customer, psPattern, 4);
    o.user.access[0].access = nAccess;
    if (bCertificates) o.user.flags1 |= KADUUSER_F1_ADDCERT;
    return o;
  }
  // Returns the Berkeley DB result, 0 on success. The key is customer, media and serial; with no
  // transaction and no flags, a second put of the same key overwrites the first.
  int Put(const Volume& v) {
    KADUVOLSKey k{};
    Copy(k.customerID, v.psCustomer, 4);
    Copy(k.mediaID, v.psMedia, 4);
    Copy(k.volumeID, v.psSerial, 10);
    KADUVOLS r{};
    Copy(r.location[0].co.repositoryID, v.psTarget, 4);
    Copy(r.location[1].co.repositoryID, v.psActual, 4);
    Copy(r.location[2].co.repositoryID, v.psScanned, 4);
    // SetVolumeFlags runs after the failed-audit bit is set, so whatever it derives sees that bit.
    if (v.bFailedAudit) KADU10VolumeHelper_SetFlags(&r.flags, KADUVOLFLAGS_FAILEDAUDIT);
    SetVolumeFlags(&r);
    DB* pDB = core()->oVolume.pVolume;
    DBT dk = {}, dd = {};
    dk.data = &k;
    dk.size = sizeof(k);
    dd.data = &r;
    dd.size = sizeof(r);
    return pDB->put(pDB, nullptr, &dk, &dd, 0);
  }

  // The description is copied up to the full field size, so a text that long would have no
  // terminating NUL.
  static Bytes AddArg(const char* psCustomer, const char* psMedia, const char* psRepository,
                      const char* psText = "monthly audit") {
    KADUCERTIFICATEADD o{};
    Copy(o.customerID, psCustomer, 4);
    Copy(o.mediaID, psMedia, 4);
    Copy(o.repositoryID, psRepository, 4);
    Copy(o.description, psText, sizeof(o.description));
    return BytesOf(o);
  }
  // Keeps only the first 12 bytes of an add argument, the part a list request takes.
  static Bytes Owners(const char* psCustomer, const char* psMedia, const char* psRepository) {
    Bytes a = AddArg(psCustomer, psMedia, psRepository);
    a.resize(12);
    return a;
  }
  // Defaults to the certifier. The checks are EXPECTs, so a refused add yields a zeroed header and
  // the test goes on to report mismatches rather than stopping here.
  KADUCERTIFICATE Add(const char* psRepository, userroad::Client* pClient = nullptr) {
    tcptest::Reply r =
        (pClient != nullptr ? pClient : pCertifier_.get())->Call(KADU10_SRVREQ_ADDCERTIFICATE,
                                                                 AddArg(kCustomer, kMedia, psRepository));
    KADUCERTIFICATE o{};
    EXPECT_EQ(r.oHead.rc, 0);
    EXPECT_EQ(r.oHead.itemcount, 1u);
    EXPECT_EQ(r.aPayload.size(), sizeof(o));
    if (r.aPayload.size() == sizeof(o)) memcpy(&o, r.aPayload.data(), sizeof(o));
    return o;
  }
  // nExpect is the reply code the caller expects. The payload is cut into whole items, and any
  // partial item at the end is dropped.
  std::vector<KADUCERTIFICATEITEM> Items(const KADUCERTIFICATE& oHeader, uint8_t nExpect = 0) {
    tcptest::Reply r = pCertifier_->Call(KADU10_SRVREQ_LISTCERTIFICATEITEM, BytesOf(oHeader));
    EXPECT_EQ(r.oHead.rc, nExpect);
    std::vector<KADUCERTIFICATEITEM> a(r.aPayload.size() / sizeof(KADUCERTIFICATEITEM));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(KADUCERTIFICATEITEM));
    return a;
  }
  std::vector<KADUCERTIFICATE> List(const char* psRepository) {
    tcptest::Reply r = pCertifier_->Call(KADU10_SRVREQ_LISTCERTIFICATE, Owners(kCustomer, kMedia, psRepository));
    EXPECT_EQ(r.oHead.rc, 0);
    std::vector<KADUCERTIFICATE> a(r.aPayload.size() / sizeof(KADUCERTIFICATE));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(KADUCERTIFICATE));
    return a;
  }

  std::unique_ptr<userroad::Client> pCertifier_;
};

// nNumber is the volume's place among all ACME/LTO volumes in walk order, counting those left out
// of the certificate; Recompute uses it to pick a checksum.
struct Expected {
  const char* psSerial;
  uint16_t nState;
  uint32_t nNumber;  // in the walk
};
// What VLT1 of ACME/LTO must hold, in walk order.
const Expected kVault1[] = {{"A0", 0, 0}, {"A1", 1, 1}, {"A3", 2, 3}, {"A4", 2, 4}, {"A6", 0, 6}};

// Both checksums as an outsider computes them from the items and the key.
void Recompute(const KADUCERTIFICATE& oHeader, const std::vector<KADUCERTIFICATEITEM>& aItems,
               const std::vector<uint32_t>& aNumbers, const uint8_t* pKey, uint32_t* pA, uint32_t* pB) {
  // Items with an even walk number feed checksum A and those with an odd one feed B. Each item's
  // CRC covers its bytes followed by the four key bytes. For VLT1, A0, A4 and A6 go to A, while A1
  // and A3 go to B.
  uLong a = 0, b = 0;
  for (size_t i = 0; i < aItems.size(); ++i) {
    uLong& n = aNumbers[i] % 2 == 0 ? a : b;
    n = crc32(n, reinterpret_cast<const Bytef*>(&aItems[i]), sizeof(aItems[i]));
    n = crc32(n, pKey, 4);
  }
  // A then goes on over a copy of the header that holds the partial A and the finished B, both
  // little-endian, so the stored A also covers B.
  KADUCERTIFICATE o = oHeader;
  o.checksumA = htole32(static_cast<uint32_t>(a));
  o.checksumB = htole32(static_cast<uint32_t>(b));
  *pA = static_cast<uint32_t>(crc32(a, reinterpret_cast<const Bytef*>(&o), sizeof(o)));
  *pB = static_cast<uint32_t>(b);
}

void CheckVault1(const KADUCERTIFICATE& oHeader, const std::vector<KADUCERTIFICATEITEM>& aItems,
                 const uint8_t* pKey) {
  // The size is asserted first so that indexing kVault1 in the loop stays within bounds.
  ASSERT_EQ(aItems.size(), std::size(kVault1));
  std::vector<uint32_t> aNumbers;
  for (size_t i = 0; i < aItems.size(); ++i) {
    EXPECT_EQ(std::string(aItems[i].volumeID, strnlen(aItems[i].volumeID, 10)), kVault1[i].psSerial);
    EXPECT_EQ(le16toh(aItems[i].state), kVault1[i].nState) << kVault1[i].psSerial;
    aNumbers.push_back(kVault1[i].nNumber);
  }
  // Five items, one in state 1 (A1) and two in state 2 (A3 and A4).
  EXPECT_EQ(le32toh(oHeader.count), 5u);
  EXPECT_EQ(le32toh(oHeader.count1), 1u);
  EXPECT_EQ(le32toh(oHeader.count2), 2u);
  uint32_t nA = 0, nB = 0;
  Recompute(oHeader, aItems, aNumbers, pKey, &nA, &nB);
  EXPECT_EQ(le32toh(oHeader.checksumA), nA);
  EXPECT_EQ(le32toh(oHeader.checksumB), nB);
}

TEST_F(Certificates, TakesTheRepositorysVolumesWithTheirStatesAndChecksums) {
  const KADUCERTIFICATE o = Add(kVault);
  EXPECT_EQ(std::string(o.customerID, 4), "ACME");
  EXPECT_EQ(std::string(o.repositoryID, 4), "VLT1");
  EXPECT_STREQ(o.description, "monthly audit");
  EXPECT_EQ(std::string(o.update.userid), "certifier");
  // The time the record was stored must not be earlier than the seconds in its key.
  EXPECT_GE(le32toh(o.stored), le32toh(o.seconds));
  const uint8_t aDefault[4] = {0x4B, 0x41, 0x44, 0x55};
  CheckVault1(o, Items(o), aDefault);
}

TEST_F(Certificates, AnotherIntegrityKeyGivesOtherChecksums) {
  const KADUCERTIFICATE oDefault = Add(kVault);
  // The control is ended, the variable set and the control initialised again, because the key is
  // read only at Init. The mixed-case hex must parse to the bytes in aKey.
  core()->oCertificate.term(&core()->oCertificate);
  setenv(KADU10CERTIFICATE_KEYNAME, "00ff10Ab", 1);
  ASSERT_EQ(KADU10CertificateControl_Init(&core()->oCertificate, &core()->oDB), 1);
  const KADUCERTIFICATE o = Add(kVault);
  const uint8_t aKey[4] = {0x00, 0xFF, 0x10, 0xAB};
  CheckVault1(o, Items(o), aKey);
  // Because the key enters B after every odd item, a different key must change B.
  EXPECT_NE(o.checksumB, oDefault.checksumB);
}

TEST_F(Certificates, NoVolumesInTheRepositoryGivesAnEmptyCertificate) {
  // A repository that exists and holds none of the customer's volumes.
  core()->oRepository.validate = [](KADU10REPOSITORY_CONTROL*, KADU10SESSION*, const char*, const char*, const char*,
                                    KADUREPOSITORY* pRecord) {
    *pRecord = KADUREPOSITORY{};
    return 0;
  };
  const KADUCERTIFICATE o = Add("EMPT");
  EXPECT_EQ(o.count, 0u);
  EXPECT_EQ(o.checksumB, 0u) << "B keeps the initial value";
  uint32_t nA = 0, nB = 0;
  const uint8_t aDefault[4] = {0x4B, 0x41, 0x44, 0x55};
  // With no items, A is the CRC of the header alone, holding a zero A and a zero B.
  Recompute(o, {}, {}, aDefault, &nA, &nB);
  EXPECT_EQ(le32toh(o.checksumA), nA) << "A covers the header alone";
  EXPECT_TRUE(Items(o).empty());
  // The empty certificate is still stored and listed.
  EXPECT_EQ(List("EMPT").size(), 1u);
}

TEST_F(Certificates, ListsComeOldestFirstAndItemsNeedTheExactHeader) {
  std::vector<KADUCERTIFICATE> aAdded;
  // Three certificates for VLT1 and one for LIB1. Listing VLT1 must return exactly its three, byte
  // for byte and in the order they were added.
  for (int i = 0; i < 3; ++i) aAdded.push_back(Add(kVault));
  Add("LIB1");
  const std::vector<KADUCERTIFICATE> aListed = List(kVault);
  ASSERT_EQ(aListed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(BytesOf(aListed[i]), BytesOf(aAdded[i])) << i;
  EXPECT_EQ(List("LIB1").size(), 1u);

  KADUCERTIFICATE oOff = aAdded[1];
  // The items lookup needs the exact key time: one microsecond later or earlier both answer a read
  // failure instead of the nearest certificate.
  oOff.microseconds = htole32(le32toh(oOff.microseconds) + 1);
  Items(oOff, KADU10_SRVREP_DB_READ_FAILED);
  oOff = aAdded[1];
  oOff.microseconds = htole32(le32toh(oOff.microseconds) - 1);
  Items(oOff, KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(Items(aAdded[1]).size(), 5u);
}

TEST_F(Certificates, ItemsOfAnotherCustomerAreNotHandedOut) {
  // A certificate of ACMF, then a request with the caller's IDs (ACME) and
  // ACMF's time: the first key at or after it is another customer's.
  tcptest::Reply r = pCertifier_->Call(KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACMF", kMedia, kVault));
  ASSERT_EQ(r.oHead.rc, 0);
  KADUCERTIFICATE oForeign{};
  memcpy(&oForeign, r.aPayload.data(), sizeof(oForeign));
  // ACMF has a single LTO volume, A0 in VLT1.
  ASSERT_EQ(le32toh(oForeign.count), 1u);
  KADUCERTIFICATE oProbe = oForeign;
  Copy(oProbe.customerID, "ACME", 4);
  Items(oProbe, KADU10_SRVREP_DB_READ_FAILED);
}

TEST_F(Certificates, RefusalsAnswerTheirCodesAndStoreNothing) {
  auto pClerk = LogOn("clerk");
  auto pViewer = LogOn("viewer");
  struct Case {
    userroad::Client* pClient;
    uint8_t nCode;
    // The clerk and the viewer are refused adding. ZEBR lies outside the certifier's pattern. NONE
    // fails KnownRepository for both add and list. The viewer may list ACME but not ACMF.
    Bytes aArg;
    uint8_t nExpect;
  } aCases[] = {
      {pClerk.get(), KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACME", "LTO", "VLT1"), KADU10_SRVREP_SECURITY_VIOLATION},
      {pViewer.get(), KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACME", "LTO", "VLT1"), KADU10_SRVREP_SECURITY_VIOLATION},
      {pCertifier_.get(), KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ZEBR", "LTO", "VLT1"),
       KADU10_SRVREP_UNKNOWN_CUSTOMERID},
      {pCertifier_.get(), KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACME", "LTO", "NONE"),
       KADU10_SRVREP_UNKNOWN_REPOSITORYID},
      {pCertifier_.get(), KADU10_SRVREQ_LISTCERTIFICATE, Owners("ACME", "LTO", "NONE"),
       KADU10_SRVREP_UNKNOWN_REPOSITORYID},
      {pViewer.get(), KADU10_SRVREQ_LISTCERTIFICATE, Owners("ACME", "LTO", "VLT1"), KADU10_SRVREP_OK},
      {pViewer.get(), KADU10_SRVREQ_LISTCERTIFICATE, Owners("ACMF", "LTO", "VLT1"), KADU10_SRVREP_UNKNOWN_CUSTOMERID},
  };
  for (const Case& c : aCases) EXPECT_EQ(c.pClient->Code(c.nCode, c.aArg), c.nExpect) << int(c.nCode);
  // Even the viewer's successful list must leave the certificate database empty.
  EXPECT_TRUE(Dump(core()->oCertificate.pCertificate).empty());
}

TEST_F(Certificates, FailuresAnswerTheirCodesAndStoreNothing) {
  // Without the volume database no cursor can be had.
  DB* pSaved = core()->oVolume.pVolume;
  // The volume handle is restored right after the call so that TearDown ends a complete control.
  core()->oVolume.pVolume = nullptr;
  EXPECT_EQ(pCertifier_->Code(KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACME", "LTO", "VLT1")),
            KADU10_SRVREP_DB_CURSOR_FAILED);
  core()->oVolume.pVolume = pSaved;
  // A store that fails answers 27 with the error, and no header.
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB* pReadOnly = nullptr;
  ASSERT_EQ(db_create(&pReadOnly, pEnv, 0), 0);
  // The comparator must be set before open and must match the file's order, or Berkeley DB would
  // read the btree keys in a different order.
  pReadOnly->set_bt_compare(pReadOnly, KADU10CertificateControl_Compare);
  ASSERT_EQ(pReadOnly->open(pReadOnly, nullptr, "KADU10.certificate", nullptr, DB_BTREE, DB_RDONLY | DB_THREAD, 0), 0);
  DB* pWritable = core()->oCertificate.pCertificate;
  // The writable handle is put back, and the read-only one closed, before the reply is checked, so
  // a failed check still leaves the control whole.
  core()->oCertificate.pCertificate = pReadOnly;
  tcptest::Reply r = pCertifier_->Call(KADU10_SRVREQ_ADDCERTIFICATE, AddArg("ACME", "LTO", "VLT1"));
  core()->oCertificate.pCertificate = pWritable;
  pReadOnly->close(pReadOnly, 0);
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_WRITE_FAILED);
  // A non-zero feedback carries the database error beside the reply code.
  EXPECT_NE(r.oHead.feedback, 0);
  EXPECT_TRUE(r.aPayload.empty());
  EXPECT_TRUE(Dump(core()->oCertificate.pCertificate).empty());
}

TEST(CertificateOrder, CustomerMediaRepositoryAsTextThenTimeAsNumbers) {
  auto Key = [](const char* psC, const char* psM, const char* psR, uint32_t nSec, uint32_t nMicro) {
    // Each key is built one byte into a buffer filled with 0xEE, so the comparison must cope with
    // an unaligned header.
    std::vector<uint8_t> a(sizeof(KADUCERTIFICATE) + 1, 0xEE);
    KADUCERTIFICATE o{};
    Copy(o.customerID, psC, 4);
    Copy(o.mediaID, psM, 4);
    Copy(o.repositoryID, psR, 4);
    o.seconds = htole32(nSec);
    o.microseconds = htole32(nMicro);
    memcpy(a.data() + 1, &o, sizeof(o));  // unaligned, as Berkeley DB may hand keys over
    return a;
  };
  auto Compare = [](std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
    DBT x = {}, y = {};
    x.data = a.data() + 1;
    x.size = sizeof(KADUCERTIFICATE);
    y.data = b.data() + 1;
    y.size = sizeof(KADUCERTIFICATE);
    return KADU10CertificateControl_Compare(nullptr, &x, &y);
  };
  struct Case {
    std::vector<uint8_t> a, b;
    int nExpect;
  } aCases[] = {
      {Key("ACME", "LTO", "V", 1, 0), Key("ACME", "LTO", "V", 256, 0), -1},  // byte order would say otherwise
      {Key("ACME", "LTO", "V", 7, 2), Key("ACME", "LTO", "V", 7, 256), -1},
      {Key("ACME", "LTO", "V", 7, 2), Key("ACME", "LTO", "V", 7, 2), 0},
      {Key("ACME", "LT", "V", 9, 0), Key("ACME", "LTO", "A", 1, 0), -1},
      {Key("ACMF", "A", "A", 0, 0), Key("ACME", "Z", "Z", 9, 9), 1},
      {Key("ACME", "LTO", "VLT1", 0, 0), Key("ACME", "LTO", "VLT", 0, 0), 1},
  };
  for (Case& c : aCases) {
    EXPECT_EQ(Compare(c.a, c.b), c.nExpect);
    // Swapping the arguments must flip the sign, which also covers the equal case.
    EXPECT_EQ(Compare(c.b, c.a), -c.nExpect);
  }
  // Bytes after the fourth of an ID, or after the time, do not count.
  std::vector<uint8_t> a = Key("ACME", "LTO", "V", 5, 5), b = Key("ACME", "LTO", "V", 5, 5);
  // Byte 60 of the header lies past the compared fields, so changing it must leave the keys equal.
  b[1 + 60] = 'x';
  EXPECT_EQ(Compare(a, b), 0);
}

TEST(CertificateKey, EightHexDigitsOnly) {
  struct Case {
    const char* psText;
    int nOK;
    uint8_t aKey[4];
  } aCases[] = {
      {"4B414455", 1, {0x4B, 0x41, 0x44, 0x55}}, {"00ff10Ab", 1, {0x00, 0xFF, 0x10, 0xAB}},
      {"4B41445", 0, {}},  {"4B4144555", 0, {}}, {"4B41 455", 0, {}}, {"0x4B4144", 0, {}},
      {"", 0, {}},         {"GG000000", 0, {}},
  };
  // Each refused text must leave the key as it was; the sentinel 1 in aKey[0] shows that.
  for (const Case& c : aCases) {
    uint8_t aKey[4] = {1, 2, 3, 4};
    EXPECT_EQ(KADU10CertificateKey_Parse(c.psText, aKey), c.nOK) << c.psText;
    if (c.nOK) EXPECT_EQ(memcmp(aKey, c.aKey, 4), 0) << c.psText;
    else EXPECT_EQ(aKey[0], 1) << "a refused text leaves the key alone";
  }
  uint8_t aKey[4] = {};
  unsetenv(KADU10CERTIFICATE_KEYNAME);
  // With the variable unset, Load yields the default key and returns 1.
  EXPECT_EQ(KADU10CertificateKey_Load(aKey), 1);
  EXPECT_EQ(memcmp(aKey, "KADU", 4), 0);
  setenv(KADU10CERTIFICATE_KEYNAME, "4B41445", 1);
  // A malformed setting makes Load return 0 rather than fall back to the default.
  EXPECT_EQ(KADU10CertificateKey_Load(aKey), 0) << "never the default for a malformed setting";
  unsetenv(KADU10CERTIFICATE_KEYNAME);
}

}  // namespace

// Uploaded files and DR strategies through the real server: sections,
// registration with its checks and generations, lists, updates and
// deletes of files; strategies, their items and checks, the customer's DR
// figures, and strategy deletes with and without the right to delete files.
#include <db.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/home_records.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUFile.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::StoreRecord;

using itest::ReplyPtr;
using Bytes = std::vector<uint8_t>;

// Every user the fixture seeds gets this password, and LogOn always sends it, so a logon fails
// only on the user ID or its access.
constexpr char kPassword[] = "secretpw";
// Seconds in a day. Strategy numbers here are Unix seconds, so tNow_ - 3 * kDay stands for a
// strategy made three days before the start, and the customer status reports it as daysdr 3.
constexpr uint32_t kDay = 86400;

// Zero-fills the whole n-byte field, then copies psFrom up to its NUL or n bytes, whichever comes
// first. Copy(k.customerID, "ACME", 4) therefore writes four letters and no terminator, and a
// short serial such as "V1" in a 10-byte field leaves eight zero bytes after it.
void Copy(char* psTo, const char* psFrom, size_t n) {
  memset(psTo, 0, n);
  memcpy(psTo, psFrom, strnlen(psFrom, n));
}

// A missing reply maps to 255, so a lost reply fails any EXPECT_EQ against 0 instead of
// dereferencing null.
uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }

// Byte i is nSeed + 7 * i, wrapped to 8 bits. With seed 3 the bytes run 3, 10, 17, and so on.
// Parts with different seeds differ, so sections that are reordered or swapped would change the
// CRC.
Bytes Pattern(size_t n, uint8_t nSeed) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(nSeed + i * 7);
  return a;
}

// Starts from crc32's initial value and chains the parts in order, so the result is the zlib
// CRC-32 of their concatenation. This is the figure a registration must carry.
uint32_t Crc(const std::vector<Bytes>& aParts) {
  uLong n = crc32(0L, Z_NULL, 0);
  for (const Bytes& a : aParts) n = crc32(n, a.data(), static_cast<uInt>(a.size()));
  return static_cast<uint32_t>(n);
}

// Total byte count of the parts. For SmallFile's 100 and 50 bytes this gives 150.
uint64_t Size(const std::vector<Bytes>& aParts) {
  uint64_t n = 0;
  for (const Bytes& a : aParts) n += a.size();
  return n;
}

// One section request; nLength defaults to the bytes given.
ReplyPtr SendSection(itest::Client& c, const char* psCustomer, uint32_t nUpload, uint32_t nSection, const Bytes& a,
                     int64_t nLength = -1) {
  // The request is built on the heap because the struct carries a whole section buffer. The later
  // memset zeroes its padding and any unused data bytes before they go on the wire.
  auto p = std::make_unique<KADUFILESECTION>();
  memset(p.get(), 0, sizeof(*p));
  Copy(p->customerID, psCustomer, 4);
  // Every numeric field is stored little-endian with htole32, and the replies are read back with
  // le32toh.
  p->upload = htole32(nUpload);
  p->section = htole32(nSection);
  // A negative nLength means the size of a. A caller can claim more bytes than it sends to test
  // the server's bounds check, as the first test does with KADUFILE_SECTIONSIZE + 1.
  p->length = htole32(static_cast<uint32_t>(nLength < 0 ? static_cast<int64_t>(a.size()) : nLength));
  // The copy is clamped to the buffer, so an oversized a is cut off instead of overrunning data.
  memcpy(p->data, a.data(), std::min<size_t>(a.size(), sizeof(p->data)));
  return c.Send(KADU10_SRVREQ_UPLOADFILESECTION, p.get(), sizeof(*p));
}

// Sends the parts as sections 0, 1, ... of a new upload (those of aSkip
// left out); returns the upload number.
uint32_t Upload(itest::Client& c, const char* psCustomer, const std::vector<Bytes>& aParts,
                const std::vector<uint32_t>& aSkip = {}) {
  // Upload number 0 asks the server to open a new upload. The number that comes back in each
  // reply's misc is sent with the following sections so they join the same upload.
  uint32_t nUpload = 0;
  for (uint32_t i = 0; i < aParts.size(); ++i) {
    // A skipped index is not sent but still uses up its section number. With aSkip {1} the server
    // gets sections 0 and 2, leaving a gap.
    if (std::find(aSkip.begin(), aSkip.end(), i) != aSkip.end()) continue;
    ReplyPtr p = SendSection(c, psCustomer, nUpload, i, aParts[i]);
    EXPECT_EQ(RC(p), 0) << "section " << i;
    // The number is taken from every reply there is, including refused ones. If there is no reply,
    // the previous number is kept.
    if (p) nUpload = p->misc;
  }
  return nUpload;
}

// Builds a registration request. The caller supplies the CRC and size, which must match what the
// upload holds. Text "first text" and value 7 are fixed, so the update test can see them change.
KADUFILEELEMENT Element(const char* psCustomer, uint32_t nUpload, const char* psName, uint32_t nCRC, uint64_t nSize,
                        uint32_t nFlags = 0) {
  KADUFILEELEMENT o{};
  Copy(o.key.customerID, psCustomer, 4);
  o.key.upload = htole32(nUpload);
  Copy(o.record.name, psName, sizeof(o.record.name));
  Copy(o.record.text, "first text", sizeof(o.record.text));
  o.record.crc = htole32(nCRC);
  o.record.size = htole64(nSize);
  o.record.flags = htole32(nFlags);
  o.record.value = htole32(7);
  return o;
}

ReplyPtr Register(itest::Client& c, const KADUFILEELEMENT& o) { return c.Send(KADU10_SRVREQ_ADDFILE, &o, sizeof(o)); }

// The key a registration reply names.
KADUFILEKey AddedKey(const ReplyPtr& p, const char* psCustomer) {
  // The customer comes from the caller. Server, client and upload are copied from the reply only
  // when it is exactly one KADUFILEADDED. Otherwise they stay zero.
  KADUFILEKey k{};
  Copy(k.customerID, psCustomer, 4);
  if (p && p->var.length == sizeof(KADUFILEADDED)) {
    KADUFILEADDED o;
    memcpy(&o, p->var.address, sizeof(o));
    k.server = o.server;
    k.client = o.client;
    k.upload = o.upload;
  }
  return k;
}

template <class Record>
std::vector<Record> Items(const ReplyPtr& p) {
  std::vector<Record> a;
  if (!p || p->rc != 0) return a;
  a.resize(p->var.length / sizeof(Record));
  if (!a.empty()) memcpy(a.data(), p->var.address, a.size() * sizeof(Record));
  return a;
}

// The key's number is the strategy's number, written little-endian. The unused parts of the key
// stay zero because it is value-initialised.
KADUDRSTRATEGYKey StrategyKey(const char* psCustomer, uint32_t nNumber) {
  KADUDRSTRATEGYKey k{};
  Copy(k.customerID, psCustomer, 4);
  k.number = htole32(nNumber);
  return k;
}

// The media is always "LTO", matching the seeded volumes. The zero padding is left zero, so the
// padded-key test has to set it by hand.
KADUDRITEMKey ItemKey(const char* psCustomer, uint32_t nNumber, const char* psSerial) {
  KADUDRITEMKey k{};
  Copy(k.customerID, psCustomer, 4);
  k.number = htole32(nNumber);
  Copy(k.mediaID, "LTO", 4);
  Copy(k.volumeID, psSerial, 10);
  return k;
}

// Each test gets its own home, seeded with users, volumes, customers, repositories and two
// strategies. A server is then started on it in SetUp, so tests only log on and send requests.
class FilesAndStrategies : public ::testing::Test {
 protected:
  // Sets TZ to UTC for this process and rereads it with tzset. TearDown undoes both.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    {
      // The scoped block closes the seeder before the volume seeder, StoreRecord and the server
      // open the same home.
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      // The three users differ only in access. Owner can alter, scribe can write but not alter,
      // and viewer can only read. The tests rely on viewer being refused sections, scribe being
      // refused file deletes, and scribe keeping the file when it deletes a strategy.
      ASSERT_NO_FATAL_FAILURE(o.AddUser("owner", User(KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER),
                                        kPassword));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("scribe", User(KADU_ACCESS_READ | KADU_ACCESS_WRITE), kPassword));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("viewer", User(KADU_ACCESS_READ), kPassword));
    }
    {
      // V1 rests off site, V2 in the library, V3 in a repository nobody defined.
      itest::VolumeSeeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      // V1 rests in the off-site vault VLT1, V2 in the plain library LIB1, and V3 in GONE, which
      // has no repository record. V9 is never seeded. These four give the INORDER, NOTOFFSITE,
      // NOREPOSITORY and NOVOLUME item results.
      for (auto [psSerial, psActual] : {std::pair{"V1", "VLT1"}, {"V2", "LIB1"}, {"V3", "GONE"}}) {
        KADUVOLSKey k{};
        Copy(k.customerID, "ACME", 4);
        Copy(k.mediaID, "LTO", 4);
        Copy(k.volumeID, psSerial, 10);
        KADUVOLS r{};
        // Official and actual locations are the same, so a volume's place does not depend on which
        // of the two the server reads.
        Copy(r.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, psActual, 4);
        Copy(r.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, psActual, 4);
        ASSERT_EQ(o.Put(k, r), 0);
      }
    }
    const std::string sHome = oHome_.Home();
    KADUCUSTOMER oCustomer{};
    // Both customers exist with zeroed records. This lets BETA be listed, queried for status, and
    // given strategies.
    for (const char* psID : {"ACME", "BETA"}) ASSERT_TRUE(StoreRecord(sHome, "KADU10.customer", psID, 4, &oCustomer, 332));
    std::vector<uint8_t> aMedia(592, 0);
    // ACME's LTO media record is keyed by the 4-byte customer followed by the 4-byte media.
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.media", "ACMELTO\0", 8, aMedia.data(), 592));
    KADUREPOSITORY oVault{}, oLibrary{};
    // Only the vault carries the off-site flag, which is what separates V1's result from V2's.
    oVault.flags1 = KADUREPOSITORY_FLAGS1_OFFSITE;
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.repository", "ACMELTO\0VLT1", 12, &oVault, sizeof(oVault)));
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.repository", "ACMELTO\0LIB1", 12, &oLibrary, sizeof(oLibrary)));
    // Strategies made before the start: one three days old holding V1, one
    // a day old left out of the status.
    tNow_ = static_cast<uint32_t>(time(nullptr));
    // The three-day-old strategy holding V1 sets ACME's initial daysdr of 3. It is also the one
    // left when V1's strategies are listed at the end of the status test.
    KADUDRSTRATEGY oOld{};
    KADUDRSTRATEGYKey kOld = StrategyKey("ACME", tNow_ - 3 * kDay);
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.dr-strategy", &kOld, 8, &oOld, sizeof(oOld)));
    KADUDRITEMKey kItem = ItemKey("ACME", tNow_ - 3 * kDay, "V1");
    // An item is key only, with no data bytes.
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.dr-strategy-item", &kItem, 24, nullptr, 0));
    KADUDRSTRATEGY oExcluded{};
    // The excluded flag keeps this day-old strategy out of the customer counts, so drstrategies
    // starts at 1, not 2.
    oExcluded.flags = KADUDRSTRATEGY_FLAG_EXCLUDED;
    KADUDRSTRATEGYKey kExcluded = StrategyKey("ACME", tNow_ - kDay);
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.dr-strategy", &kExcluded, 8, &oExcluded, sizeof(oExcluded)));
    kItem = ItemKey("ACME", tNow_ - kDay, "V2");
    ASSERT_TRUE(StoreRecord(sHome, "KADU10.dr-strategy-item", &kItem, 24, nullptr, 0));
    bool bListening = false;
    // p_ is kept for Err and WaitLog, which tests use to read the server's log.
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  // The server is terminated only if SetUp got as far as starting it.
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
    unsetenv("TZ");
    tzset();
  }
  // The same access is granted on both customers, so BETA requests pass the access check just as
  // ACME's do.
  static KADUUSER User(uint8_t nAccess) {
    KADUUSER o = itest::User();
    o.accesscount = 2;
    o.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, nAccess};
    o.access[1] = KADUACCESSENTRY{{'B', 'E', 'T', 'A'}, nAccess};
    return o;
  }
  // Each call opens a new connection. Upload numbers are counted per connection, so two LogOns
  // give two counters that each start at 1.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, kPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  // On any failure this returns a zeroed record. Callers that need to tell a refusal apart pass
  // pRC to get the reply code.
  static KADUFILE GetFile(itest::Client& c, const KADUFILEKey& k, uint8_t* pRC = nullptr) {
    KADUFILE o{};
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETFILE, &k, sizeof(k));
    if (pRC != nullptr) *pRC = RC(p);
    if (p && p->rc == 0 && p->var.length == sizeof(o)) memcpy(&o, p->var.address, sizeof(o));
    return o;
  }
  static std::vector<KADUFILEELEMENT> ListFiles(itest::Client& c, const char* psCustomer) {
    // Only listed files come back. The hidden-file test shows a hidden file is readable by key but
    // missing from this list.
    return Items<KADUFILEELEMENT>(c.Send(KADU10_SRVREQ_LISTFILE, psCustomer, 4));
  }
  static KADUCUSTOMER GetCustomer(itest::Client& c, const char* psID) {
    KADUCUSTOMER r{};
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETCUSTOMER, psID, 4);
    EXPECT_TRUE(p && p->rc == 0 && p->var.length == sizeof(r)) << psID;
    if (p && p->var.length == sizeof(r)) memcpy(&r, p->var.address, sizeof(r));
    return r;
  }
  // A new strategy: its number.
  static uint32_t PutStrategy(itest::Client& c, const char* psCustomer, uint16_t nLatency, uint8_t* pRC = nullptr) {
    // client3[0] is set to 0x5A so the status test can check the server stores and returns this
    // client byte. The reply's misc is the new strategy's number, and 0 means refused.
    KADUDRSTRATEGYEx o{};
    Copy(o.key.customerID, psCustomer, 4);
    o.record.latency = htole16(nLatency);
    o.record.client3[0] = 0x5A;
    ReplyPtr p = c.Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o));
    if (pRC != nullptr) *pRC = RC(p);
    return p && p->rc == 0 ? p->misc : 0;
  }
  static KADUDRSTRATEGYEx GetStrategy(itest::Client& c, const char* psCustomer, uint32_t nNumber) {
    KADUDRSTRATEGYEx o{};
    o.key = StrategyKey(psCustomer, nNumber);
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETDRSTRATEGY, &o.key, sizeof(o.key));
    EXPECT_EQ(RC(p), 0);
    if (p && p->rc == 0 && p->var.length == sizeof(o.record)) memcpy(&o.record, p->var.address, sizeof(o.record));
    return o;
  }
  // A registered file of the customer holding a few bytes.
  static KADUFILEKey SmallFile(itest::Client& c, const char* psCustomer, const char* psName) {
    // Two parts of 100 and 50 bytes: size 150, with the CRC computed over both.
    const std::vector<Bytes> aParts{Pattern(100, 1), Pattern(50, 2)};
    const uint32_t nUpload = Upload(c, psCustomer, aParts);
    ReplyPtr p = Register(c, Element(psCustomer, nUpload, psName, Crc(aParts), Size(aParts)));
    EXPECT_EQ(RC(p), 0);
    return AddedKey(p, psCustomer);
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
  uint32_t tNow_ = 0;
};

// The server numbers uploads per connection. It checks the claimed section length against its
// buffer and refuses sections from a user without write access.
TEST_F(FilesAndStrategies, SectionsAreCheckedAndNumberedPerConnection) {
  auto pOwner = LogOn("owner");
  const Bytes aFull = Pattern(KADUFILE_SECTIONSIZE, 3);
  ReplyPtr p = SendSection(*pOwner, "ACME", 0, 0, aFull);
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(p->misc, 1u) << "the connection's first upload";
  // A claimed length one past the buffer is refused, and the server logs both figures, 65001
  // against 65000.
  p = SendSection(*pOwner, "ACME", 1, 1, aFull, KADUFILE_SECTIONSIZE + 1);
  EXPECT_EQ(RC(p), KADU10_SRVREP_FILEUPLOADDISALLOWED);
  EXPECT_TRUE(p_->WaitLog("Upload section length exceeds buffer: 65001/65000")) << p_->Err();
  p = SendSection(*pOwner, "ACME", 0, 0, aFull);
  EXPECT_EQ(p->misc, 2u) << "upload number 0 starts the next upload";
  // Upload number 99 was never issued, yet the section joins the current upload 2.
  p = SendSection(*pOwner, "ACME", 99, 1, aFull);
  EXPECT_EQ(p->misc, 2u) << "any other number continues the current one";
  // Another connection counts from 1 again.
  auto pOther = LogOn("owner");
  EXPECT_EQ(SendSection(*pOther, "ACME", 0, 0, aFull)->misc, 1u);
  auto pViewer = LogOn("viewer");
  // Viewer has read access only, so sending a section is a security violation.
  EXPECT_EQ(RC(SendSection(*pViewer, "ACME", 0, 0, aFull)), KADU10_SRVREP_SECURITY_VIOLATION);
}

// Two full sections plus 123 bytes, so the file has 3 sections and a size of 2 *
// KADUFILE_SECTIONSIZE + 123.
TEST_F(FilesAndStrategies, RegisteredFileReadsBackAndGetsGenerations) {
  auto pOwner = LogOn("owner");
  const std::vector<Bytes> aParts{Pattern(KADUFILE_SECTIONSIZE, 1), Pattern(KADUFILE_SECTIONSIZE, 2), Pattern(123, 3)};
  const uint32_t nUpload = Upload(*pOwner, "ACME", aParts);
  ReplyPtr p = Register(*pOwner, Element("ACME", nUpload, "backup.cfg", Crc(aParts), Size(aParts)));
  ASSERT_EQ(RC(p), 0) << p_->Err();
  ASSERT_EQ(p->var.length, sizeof(KADUFILEADDED));
  const KADUFILEKey k = AddedKey(p, "ACME");
  EXPECT_EQ(le32toh(k.upload), nUpload);
  KADUFILE o = GetFile(*pOwner, k);
  EXPECT_EQ(le32toh(o.sections), 3u);
  EXPECT_EQ(le32toh(o.generation), 1u);
  EXPECT_EQ(le64toh(o.size), Size(aParts));
  EXPECT_EQ(std::string(o.added.userid), "owner");
  // Every section reads back as sent; past the end 87 with an empty section.
  for (uint32_t i = 0; i <= aParts.size(); ++i) {
    KADUFILESECTIONKey s{k, htole32(i)};
    ReplyPtr q = pOwner->Send(KADU10_SRVREQ_DOWNLOADFILESECTION, &s, sizeof(s));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->var.length, sizeof(KADUFILESECTION));
    const auto* pSection = static_cast<const KADUFILESECTION*>(q->var.address);
    EXPECT_EQ(le32toh(pSection->section), i);
    if (i == aParts.size()) {
      EXPECT_EQ(q->rc, KADU10_SRVREP_FILEUPLOADFAILED);
      EXPECT_EQ(pSection->length, 0u);
      continue;
    }
    EXPECT_EQ(q->rc, 0);
    ASSERT_EQ(le32toh(pSection->length), aParts[i].size());
    EXPECT_EQ(memcmp(pSection->data, aParts[i].data(), aParts[i].size()), 0) << i;
  }
  // The same name again, from another connection: the next generation.
  auto pOther = LogOn("owner");
  // A new connection's upload registered under the same name gets generation 2, even though the
  // upload number may be the same.
  const uint32_t nAgain = Upload(*pOther, "ACME", {Pattern(10, 9)});
  p = Register(*pOther, Element("ACME", nAgain, "backup.cfg", Crc({Pattern(10, 9)}), 10));
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(le32toh(GetFile(*pOther, AddedKey(p, "ACME")).generation), 2u);
  // The registration the section replies named cannot be made twice.
  EXPECT_EQ(RC(Register(*pOwner, Element("ACME", nUpload, "backup.cfg", Crc(aParts), Size(aParts)))),
            KADU10_SRVREP_DB_WRITE_FAILED);
  // The customer is checked: NONE gets UNKNOWN_CUSTOMERID.
  EXPECT_EQ(RC(Register(*pOwner, Element("NONE", nUpload, "x", 0, 0))), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

TEST_F(FilesAndStrategies, RegistrationsThatDoNotAddUpStoreNothing) {
  auto pOwner = LogOn("owner");
  const std::vector<Bytes> aParts{Pattern(1000, 1), Pattern(1000, 2), Pattern(1000, 3)};
  // Each case breaks one thing a registration has to match: a missing section, a CRC off by one, a
  // size off by one, or a registration sent from a connection other than the one that holds the
  // upload.
  struct Case {
    const char* psWhat;
    std::vector<uint32_t> aSkip;
    uint32_t nCRCDelta;
    uint64_t nSizeDelta;
    bool bOtherConnection;
  } aCases[] = {
      {"sections 0 and 2 only", {1}, 0, 0, false},
      {"wrong CRC", {}, 1, 0, false},
      {"wrong size", {}, 0, 1, false},
      {"another connection", {}, 0, 0, true},
  };
  for (const Case& c : aCases) {
    const uint32_t nUpload = Upload(*pOwner, "ACME", aParts, c.aSkip);
    auto pOther = LogOn("owner");
    itest::Client& oBy = c.bOtherConnection ? *pOther : *pOwner;
    // The other connection has an upload of the same number, of other bytes.
    if (c.bOtherConnection) Upload(*pOther, "ACME", {Pattern(5, 5)});
    ReplyPtr p = Register(oBy, Element("ACME", nUpload, "refused", Crc(aParts) + c.nCRCDelta,
                                       Size(aParts) + c.nSizeDelta));
    EXPECT_EQ(RC(p), KADU10_SRVREP_FILEADD_FAILED) << c.psWhat;
  }
  // None of the four refusals left a file behind.
  EXPECT_TRUE(ListFiles(*pOwner, "ACME").empty());
  // No generation was spent on the refusals.
  const uint32_t nUpload = Upload(*pOwner, "ACME", aParts);
  ReplyPtr p = Register(*pOwner, Element("ACME", nUpload, "refused", Crc(aParts), Size(aParts)));
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(le32toh(GetFile(*pOwner, AddedKey(p, "ACME")).generation), 1u);
}

// Five rounds of two registrations of one name sent at the same time from two connections. Sorted,
// the ten generations must be exactly 1 to 10, so none is shared or skipped.
TEST_F(FilesAndStrategies, TwoConnectionsRegisteringOneNameGetSuccessiveGenerations) {
  constexpr int kRounds = 5;
  auto pA = LogOn("owner");
  auto pB = LogOn("owner");
  std::vector<uint32_t> aGenerations;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const std::vector<Bytes> aParts{Pattern(4000, static_cast<uint8_t>(nRound))};
    const uint32_t nA = Upload(*pA, "ACME", aParts);
    const uint32_t nB = Upload(*pB, "ACME", aParts);
    ReplyPtr pReplyA, pReplyB;
    // The thread uses only pA and the main thread only pB, so no client is used from two threads
    // at once.
    std::thread t([&] { pReplyA = Register(*pA, Element("ACME", nA, "shared.name", Crc(aParts), Size(aParts))); });
    pReplyB = Register(*pB, Element("ACME", nB, "shared.name", Crc(aParts), Size(aParts)));
    t.join();
    ASSERT_EQ(RC(pReplyA), 0) << nRound;
    ASSERT_EQ(RC(pReplyB), 0) << nRound;
    // Both generations are read through pA after the join, once both replies are in hand.
    aGenerations.push_back(le32toh(GetFile(*pA, AddedKey(pReplyA, "ACME")).generation));
    aGenerations.push_back(le32toh(GetFile(*pA, AddedKey(pReplyB, "ACME")).generation));
  }
  std::sort(aGenerations.begin(), aGenerations.end());
  for (uint32_t i = 0; i < aGenerations.size(); ++i) EXPECT_EQ(aGenerations[i], i + 1);
}

// A hidden file can be read by key but is not listed. An update changes name, text and value only.
// Deleting a file needs alter access and removes the record and its sections.
TEST_F(FilesAndStrategies, HiddenFilesUpdatesAndDeletes) {
  auto pOwner = LogOn("owner");
  const KADUFILEKey kShown = SmallFile(*pOwner, "ACME", "shown");
  const std::vector<Bytes> aParts{Pattern(300, 4)};
  const uint32_t nUpload = Upload(*pOwner, "ACME", aParts);
  ReplyPtr p = Register(*pOwner, Element("ACME", nUpload, "hidden", Crc(aParts), 300, KADUFILE_FLAG_HIDDEN));
  ASSERT_EQ(RC(p), 0);
  const KADUFILEKey kHidden = AddedKey(p, "ACME");
  uint8_t nRC = 255;
  EXPECT_EQ(std::string(GetFile(*pOwner, kHidden, &nRC).name), "hidden");
  EXPECT_EQ(nRC, 0);
  std::vector<KADUFILEELEMENT> aListed = ListFiles(*pOwner, "ACME");
  ASSERT_EQ(aListed.size(), 1u);
  EXPECT_EQ(memcmp(&aListed[0].key, &kShown, sizeof(kShown)), 0);

  // An update takes name, text and value only; a name filling its field
  // with no NUL is kept whole.
  KADUFILEELEMENT oUpdate{kShown, GetFile(*pOwner, kShown)};
  const KADUFILE oBefore = oUpdate.record;
  // Name and text are filled with no NUL, to show the stored fields keep every byte.
  memset(oUpdate.record.name, 'N', sizeof(oUpdate.record.name));
  memset(oUpdate.record.text, 'T', sizeof(oUpdate.record.text));
  oUpdate.record.value = htole32(4242);
  // Size, flags and generation are changed as well, and the checks below confirm the server leaves
  // them as they were.
  oUpdate.record.size = htole64(1);
  oUpdate.record.flags = htole32(KADUFILE_FLAG_HIDDEN);
  oUpdate.record.generation = htole32(77);
  ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_UPDATEFILE, &oUpdate, sizeof(oUpdate))), 0) << p_->Err();
  const KADUFILE oAfter = GetFile(*pOwner, kShown);
  EXPECT_EQ(std::string(oAfter.name, sizeof(oAfter.name)), std::string(sizeof(oAfter.name), 'N'));
  EXPECT_EQ(std::string(oAfter.text, sizeof(oAfter.text)), std::string(sizeof(oAfter.text), 'T'));
  EXPECT_EQ(le32toh(oAfter.value), 4242u);
  EXPECT_EQ(oAfter.size, oBefore.size);
  EXPECT_EQ(oAfter.flags, oBefore.flags);
  EXPECT_EQ(oAfter.generation, oBefore.generation);
  EXPECT_EQ(memcmp(&oAfter.added, &oBefore.added, sizeof(oAfter.added)), 0);
  ASSERT_EQ(ListFiles(*pOwner, "ACME").size(), 1u) << "still listed";
  KADUFILEELEMENT oSame{kShown, oAfter};
  // Sending back the record exactly as stored gives NO_CHANGE. Sending the copy read before the
  // update gives REQUEST_UPDATE_OLD.
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_UPDATEFILE, &oSame, sizeof(oSame))), KADU10_SRVREP_NO_CHANGE);
  KADUFILEELEMENT oStale{kShown, oBefore};
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_UPDATEFILE, &oStale, sizeof(oStale))), KADU10_SRVREP_REQUEST_UPDATE_OLD);

  // A delete takes the record and every section.
  auto pScribe = LogOn("scribe");
  // Scribe has no alter access, so the delete is refused and the file stays for the owner's
  // delete.
  EXPECT_EQ(RC(pScribe->Send(KADU10_SRVREQ_DELETEFILE, &kShown, sizeof(kShown))), KADU10_SRVREP_SECURITY_VIOLATION);
  ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEFILE, &kShown, sizeof(kShown))), 0);
  GetFile(*pOwner, kShown, &nRC);
  // Once deleted, the record reads as DB_READ_FAILED and both sections as FILEUPLOADFAILED. A
  // second delete fails with DB_DELETE_FAILED.
  EXPECT_EQ(nRC, KADU10_SRVREP_DB_READ_FAILED);
  for (uint32_t i = 0; i < 2; ++i) {
    KADUFILESECTIONKey s{kShown, htole32(i)};
    EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DOWNLOADFILESECTION, &s, sizeof(s))), KADU10_SRVREP_FILEUPLOADFAILED);
  }
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEFILE, &kShown, sizeof(kShown))), KADU10_SRVREP_DB_DELETE_FAILED);
  // Listing a customer that has no files still succeeds with rc 0.
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_LISTFILE, "BETA", 4)), 0) << "a customer without files";
}

TEST_F(FilesAndStrategies, StrategyItemsAndTheCustomerStatus) {
  auto pOwner = LogOn("owner");
  // Before anything is added: the seeded three-day-old strategy counts, the
  // excluded one does not; BETA has none.
  KADUCUSTOMER c = GetCustomer(*pOwner, "ACME");
  EXPECT_EQ(le16toh(c.drstrategies), 1);
  EXPECT_EQ(le16toh(c.drstrategieswitherrors), 0);
  EXPECT_EQ(le16toh(c.dritemerrors), 0);
  // daysdr is 3 from the three-day-old strategy. BETA, which has none, reports 0 strategies and
  // daysdr 65535.
  EXPECT_EQ(le16toh(c.daysdr), 3);
  c = GetCustomer(*pOwner, "BETA");
  EXPECT_EQ(le16toh(c.drstrategies), 0);
  EXPECT_EQ(le16toh(c.daysdr), 65535);

  // Two puts within one second: the second is refused.
  uint8_t nRC = 0;
  // Up to three tries, because two puts can fall on either side of a second boundary. The loop
  // ends as soon as the second put of a pair is refused.
  for (int nTry = 0; nTry < 3 && nRC != KADU10_SRVREP_DRSTRATEGY_ALREADY_DEFINED; ++nTry) {
    PutStrategy(*pOwner, "BETA", 0);
    PutStrategy(*pOwner, "BETA", 0, &nRC);
  }
  EXPECT_EQ(nRC, KADU10_SRVREP_DRSTRATEGY_ALREADY_DEFINED);

  const uint32_t nNumber = PutStrategy(*pOwner, "ACME", 0);
  ASSERT_NE(nNumber, 0u);
  // The number comes from the server's clock, so it falls within a minute of the tNow_ the fixture
  // took.
  EXPECT_LE(nNumber - tNow_, 60u);
  for (const char* psSerial : {"V1", "V2", "V3", "V9"}) {
    KADUDRITEMKey k = ItemKey("ACME", nNumber, psSerial);
    // Every item is accepted, including V9, which has no volume record. Its problem shows up in
    // the item's result, not as a refused request.
    ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &k, sizeof(k))), 0) << psSerial;
  }
  // Padding as sent does not make another item, nor hide the item.
  KADUDRITEMKey kPadded = ItemKey("ACME", nNumber, "V1");
  // Only the padding differs from the V1 item already put, and the server still reports it as
  // already known.
  kPadded.zero[0] = 0xAB;
  kPadded.zero[1] = 0xCD;
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &kPadded, sizeof(kPadded))),
            KADU10_SRVREP_DRITEM_ALREADY_KNOWN);
  // No strategy has this number, so the item is refused with UNKNOWN_DRSTRATEGY.
  KADUDRITEMKey kUnknown = ItemKey("ACME", nNumber + 1000, "V1");
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &kUnknown, sizeof(kUnknown))),
            KADU10_SRVREP_UNKNOWN_DRSTRATEGY);

  KADUDRSTRATEGYKey kStrategy = StrategyKey("ACME", nNumber);
  const std::vector<KADUDRITEM> aItems =
      Items<KADUDRITEM>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGYITEM, &kStrategy, sizeof(kStrategy)));
  ASSERT_EQ(aItems.size(), 4u);
  const uint32_t aExpected[] = {KADUDRITEM_INORDER, KADUDRITEM_NOTOFFSITE, KADUDRITEM_NOREPOSITORY,
                                KADUDRITEM_NOVOLUME};
  // Items come back in the order V1, V2, V3, V9, and each gets the result its seeded location
  // implies.
  for (size_t i = 0; i < aItems.size(); ++i) EXPECT_EQ(le32toh(aItems[i].result), aExpected[i]) << i;

  KADUDRSTRATEGYEx oGot = GetStrategy(*pOwner, "ACME", nNumber);
  EXPECT_EQ(le32toh(static_cast<uint32_t>(oGot.record.items)), 4u);
  // Three of the four items are not in order: all but V1.
  EXPECT_EQ(le32toh(oGot.record.notinorder), 3u);
  EXPECT_EQ(oGot.record.flags & KADUDRSTRATEGY_FLAG_LATENT, 0);
  EXPECT_EQ(oGot.record.client3[0], 0x5A);

  // Latent for an hour: listed with its bit, left out of the status.
  uint32_t nLatent = 0;
  // The sleep of 1100 ms moves the clock past nNumber's second, so this put gets a fresh number
  // and is not refused as already defined.
  for (int nTry = 0; nTry < 3 && nLatent == 0; ++nTry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    nLatent = PutStrategy(*pOwner, "ACME", 60);
  }
  ASSERT_NE(nLatent, 0u);
  KADUDRITEMKey kLatentItem = ItemKey("ACME", nLatent, "V2");
  ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &kLatentItem, sizeof(kLatentItem))), 0);
  const std::vector<KADUDRSTRATEGYEx> aListed =
      Items<KADUDRSTRATEGYEx>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGY, "ACME", 4));
  // Four strategies in all: the old, the excluded, the new and the latent one. Only the latent one
  // carries the latent bit.
  ASSERT_EQ(aListed.size(), 4u);
  for (const KADUDRSTRATEGYEx& o : aListed)
    EXPECT_EQ((o.record.flags & KADUDRSTRATEGY_FLAG_LATENT) != 0, le32toh(o.key.number) == nLatent)
        << le32toh(o.key.number);

  c = GetCustomer(*pOwner, "ACME");
  // Counted strategies are the old and new ones only. The new one has errors, contributing its
  // three item errors, and its number from today makes daysdr 0.
  EXPECT_EQ(le16toh(c.drstrategies), 2);
  EXPECT_EQ(le16toh(c.drstrategieswitherrors), 1);
  EXPECT_EQ(le16toh(c.dritemerrors), 3);
  EXPECT_EQ(le16toh(c.daysdr), 0);

  // The volume's strategies: the old one, the new one, not the latent one
  // (which holds V2 only); the item delete then takes the new one away.
  const KADUVOLSKey kV1{{'A', 'C', 'M', 'E'}, {'L', 'T', 'O', 0}, {'V', '1'}};
  std::vector<KADUDRSTRATEGYEx> aByVolume =
      Items<KADUDRSTRATEGYEx>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGYBYVOLUME, &kV1, sizeof(kV1)));
  ASSERT_EQ(aByVolume.size(), 2u);
  // The padded key deletes the new strategy's V1 item, and a second delete finds nothing to read.
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEDRSTRATEGYITEM, &kPadded, sizeof(kPadded))), 0);
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEDRSTRATEGYITEM, &kPadded, sizeof(kPadded))),
            KADU10_SRVREP_DB_READ_FAILED);
  aByVolume = Items<KADUDRSTRATEGYEx>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGYBYVOLUME, &kV1, sizeof(kV1)));
  ASSERT_EQ(aByVolume.size(), 1u);
  // What remains for V1 is the seeded three-day-old strategy.
  EXPECT_EQ(le32toh(aByVolume[0].key.number), tNow_ - 3 * kDay);

  KADUDRSTRATEGYKey kNone = StrategyKey("ACME", 12345);
  // A number with no strategy is refused both by a get and by a delete.
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_GETDRSTRATEGY, &kNone, sizeof(kNone))), KADU10_SRVREP_UNKNOWN_DRSTRATEGY);
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &kNone, sizeof(kNone))),
            KADU10_SRVREP_UNKNOWN_DRSTRATEGY);
}

TEST_F(FilesAndStrategies, StrategyUpdatesAndDeletesWithTheirFiles) {
  auto pOwner = LogOn("owner");
  // Writes a file key into an existing strategy with a put that keeps the number (misc echoes it).
  // Resending the same copy is refused as old, and a fresh read sent back unchanged gives
  // NO_CHANGE.
  auto Attach = [&](uint32_t nNumber, const KADUFILEKey& k) {
    KADUDRSTRATEGYEx o = GetStrategy(*pOwner, "ACME", nNumber);
    o.record.fileserver = k.server;
    o.record.fileclient = k.client;
    o.record.fileupload = k.upload;
    ReplyPtr p = pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o));
    ASSERT_EQ(RC(p), 0);
    EXPECT_EQ(p->misc, nNumber);
    // The stamp of the write is newer than the copy just sent.
    EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o))), KADU10_SRVREP_REQUEST_UPDATE_OLD);
    const KADUDRSTRATEGYEx oStored = GetStrategy(*pOwner, "ACME", nNumber);
    EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGY, &oStored, sizeof(oStored))), KADU10_SRVREP_NO_CHANGE);
  };
  const uint32_t nFirst = PutStrategy(*pOwner, "ACME", 0);
  ASSERT_NE(nFirst, 0u);
  for (const char* psSerial : {"V1", "V2"}) {
    KADUDRITEMKey k = ItemKey("ACME", nFirst, psSerial);
    ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &k, sizeof(k))), 0);
  }
  const KADUFILEKey kFirstFile = SmallFile(*pOwner, "ACME", "first.plan");
  ASSERT_NO_FATAL_FAILURE(Attach(nFirst, kFirstFile));

  // A write-only session deletes the strategy but not the file.
  auto pScribe = LogOn("scribe");
  KADUDRSTRATEGYKey kFirst = StrategyKey("ACME", nFirst);
  // Scribe may delete the strategy, but without alter access the attached file is kept and the
  // server logs why.
  ASSERT_EQ(RC(pScribe->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &kFirst, sizeof(kFirst))), 0) << p_->Err();
  EXPECT_EQ(ListFiles(*pOwner, "ACME").size(), 1u);
  EXPECT_TRUE(p_->WaitLog("kept: no alter access")) << p_->Err();
  // The strategy's items go with it even when the file stays.
  EXPECT_TRUE(Items<KADUDRITEM>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGYITEM, &kFirst, sizeof(kFirst))).empty());

  // With alter access the items and the file go with the strategy.
  uint32_t nSecond = 0;
  for (int nTry = 0; nTry < 3 && nSecond == 0; ++nTry) {
    // The sleep moves the clock to the next second, so the new strategy does not collide with
    // nFirst's number.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    nSecond = PutStrategy(*pOwner, "ACME", 0);
  }
  ASSERT_NE(nSecond, 0u);
  KADUDRITEMKey kItem = ItemKey("ACME", nSecond, "V1");
  ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &kItem, sizeof(kItem))), 0);
  const KADUFILEKey kSecondFile = SmallFile(*pOwner, "ACME", "second.plan");
  ASSERT_NO_FATAL_FAILURE(Attach(nSecond, kSecondFile));
  KADUDRSTRATEGYKey kSecond = StrategyKey("ACME", nSecond);
  // Owner has alter access, so deleting the strategy also deletes its file and items, and the
  // strategy itself then reads as unknown.
  ASSERT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &kSecond, sizeof(kSecond))), 0) << p_->Err();
  uint8_t nRC = 0;
  GetFile(*pOwner, kSecondFile, &nRC);
  EXPECT_EQ(nRC, KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_TRUE(Items<KADUDRITEM>(pOwner->Send(KADU10_SRVREQ_LISTDRSTRATEGYITEM, &kSecond, sizeof(kSecond))).empty());
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_GETDRSTRATEGY, &kSecond, sizeof(kSecond))),
            KADU10_SRVREP_UNKNOWN_DRSTRATEGY);

  // A strategy whose file is gone already still deletes.
  uint32_t nThird = 0;
  for (int nTry = 0; nTry < 3 && nThird == 0; ++nTry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    nThird = PutStrategy(*pOwner, "ACME", 0);
  }
  ASSERT_NE(nThird, 0u);
  // The third strategy points at the file that was deleted with the second one. Its delete still
  // succeeds, and only first.plan remains listed.
  ASSERT_NO_FATAL_FAILURE(Attach(nThird, kSecondFile));
  KADUDRSTRATEGYKey kThird = StrategyKey("ACME", nThird);
  EXPECT_EQ(RC(pOwner->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &kThird, sizeof(kThird))), 0);
  EXPECT_EQ(ListFiles(*pOwner, "ACME").size(), 1u) << "the first file stays";
}

}  // namespace

// Barcode parsing and the definition and translation requests through the
// real server: the starter definitions, defaults, media rules and volume
// look-ups of SPLITBARCODE, stored tables and their refusals, translations,
// parses while the table is replaced, and the start with and without a
// stored table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELText.h"
#include "integration/home_records.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUBarcode.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;

constexpr char kPassword[] = "secretpw";
constexpr char kClerk[] = "clerk";     // reads A*, U* and SECR not
constexpr char kDefaults[] = "deflt";  // default customer ACME, media DLT
// Reads ACME only, so that customer is the only one it can take as a default.
constexpr char kOnlyACME[] = "onlyacme";

uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }

// Zero-fills the field and copies at most N characters: a string of N or more fills it with no
// terminator, so "123456789012" in a ten-character serial keeps "1234567890".
template <size_t N>
void Put(char (&a)[N], const std::string& s) {
  memset(a, 0, N);
  memcpy(a, s.data(), std::min(N, s.size()));
}

// Reads a fixed field up to its first zero or its full width, so a completely filled field still
// gives n characters.
std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

KADUVOLSKey VolKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey k{};
  Put(k.customerID, psCustomer);
  Put(k.mediaID, psMedia);
  Put(k.volumeID, psSerial);
  return k;
}

struct MediaRule {
  const char* psCustomer;
  const char* psMedia;
  uint8_t nFlags1;
  uint8_t nFlags2;
  const char* psSuffix;
  uint8_t nExempt;
};

class BarcodeServer : public ::testing::Test {
 protected:
  // Users, customers, media and volumes are written straight into the home before any server runs;
  // each test starts the server itself.
  void SetUp() override {
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oClerk = itest::User();
      // SECR comes first with no rights, so the clerk reads the A* and U* customers but not SECR.
      oClerk.accesscount = 3;
      oClerk.access[0] = KADUACCESSENTRY{{'S', 'E', 'C', 'R'}, 0};
      oClerk.access[1] = KADUACCESSENTRY{{'A', '*', 0, 0}, KADU_ACCESS_READ};
      oClerk.access[2] = KADUACCESSENTRY{{'U', '*', 0, 0}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kClerk, oClerk, kPassword));
      // The defaults user copies the clerk's access and adds only the default customer and media.
      KADUUSER oDefaults = oClerk;
      Put(oDefaults.defaultcustomer, "ACME");
      Put(oDefaults.defaultmedia, "DLT");
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kDefaults, oDefaults, kPassword));
      KADUUSER oOnly = itest::User();
      oOnly.accesscount = 1;
      oOnly.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kOnlyACME, oOnly, kPassword));
    }
    // Customers of one to four characters for the generic definitions.
    for (const char* ps : {"A", "AB", "ABC", "ABCD"}) ASSERT_NO_FATAL_FAILURE(AddCustomer(ps, 0));
    // ACME's value 7 is checked in every parse whose key customer is ACME.
    ASSERT_NO_FATAL_FAILURE(AddCustomer("ACME", 0, 7));
    // UNIQ and SECR carry the customer-unique flag the serial look-up cases depend on; SECR is
    // unreadable to the clerk.
    ASSERT_NO_FATAL_FAILURE(AddCustomer("UNIQ", KADUCUSTOMER_FLAG_CUSTOMERUNIQUE));
    ASSERT_NO_FATAL_FAILURE(AddCustomer("SECR", KADUCUSTOMER_FLAG_CUSTOMERUNIQUE));
    const MediaRule aMedia[] = {
        {"A", "B", 0, 0, "", 0},
        {"ACME", "LTO", KADUMEDIA_FLAG1_DEFAULT, 0, "L?", 0},
        {"ACME", "DLT", 0, 0, "", 0},
        {"ACME", "M43", KADUMEDIA_FLAG1_MOD43, 0, "", 1u << 3},
        {"ACME", "CONT", 0, KADUMEDIA_FLAG2_CONTAINER, "", 0},
        {"UNIQ", "DLT", 0, 0, "", 0},
        {"UNIQ", "LTO", 0, 0, "", 0},
        {"SECR", "DLT", 0, 0, "", 0},
        {"SECR", "LTO", 0, 0, "", 0},
    };
    for (const MediaRule& o : aMedia) ASSERT_NO_FATAL_FAILURE(AddMedia(o));
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    KADUVOLS r{};
    // A.B.12345678 exists, so parses that land on it report VOLUMEFOUND.
    ASSERT_EQ(v.Put(VolKey("A", "B", "12345678"), r), 0);
    ASSERT_EQ(v.Put(VolKey("UNIQ", "DLT", "UNI001"), r), 0);
    ASSERT_EQ(v.Put(VolKey("SECR", "LTO", "SEC001"), r), 0);
    // BOX1 is a container numbered 77, the number a parse of it must report.
    KADUVOLS oBox{};
    oBox.flags.nWord = htole32(KADUVOLFLAGS_ISCONTAINER);
    oBox.containerno = htole32(77);
    ASSERT_EQ(v.Put(VolKey("ACME", "CONT", "BOX1"), oBox), 0);
  }
  // Only a started server is stopped, so a SetUp that failed before Start leaves nothing to
  // terminate.
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  void AddCustomer(const char* psID, uint8_t nFlags, uint8_t nLong = 0) {
    KADUCUSTOMER o{};
    o.flags = nFlags;
    o.longbarcodeattribute = nLong;
    char sKey[4] = {};
    Put(sKey, psID);
    ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.customer", sKey, 4, &o, sizeof(o))) << psID;
  }
  void AddMedia(const MediaRule& oRule) {
    KADUMEDIAKEY k{};
    Put(k.customerID, oRule.psCustomer);
    Put(k.mediaID, oRule.psMedia);
    KADUMEDIA o{};
    o.flags1 = oRule.nFlags1;
    o.flags2 = oRule.nFlags2;
    Put(o.serialsuffix, oRule.psSuffix);
    o.checkexempt = oRule.nExempt;
    ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.media", &k, sizeof(k), &o, sizeof(o)));
  }
  // Tests that need another environment pass their own list, such as kNoRequestLines.
  void Start(const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"}) {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, {}, aEnv);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  // EXPECT rather than ASSERT, so a failed logon is reported and the client is still returned.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID, const char* psPassword = kPassword) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  std::unique_ptr<itest::Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }

  // With no defaults only the first 20 bytes of the request are sent, otherwise the whole request;
  // the parses below are answered in both lengths.
  static ReplyPtr Split(itest::Client& c, const std::string& sLabel, const char* psCustomer = "",
                        const char* psMedia = "") {
    KADU10BARCODERAW o{};
    Put(o.sLabel, sLabel);
    Put(o.sDefaultCustomer, psCustomer);
    Put(o.sDefaultMedia, psMedia);
    const bool bLabelOnly = *psCustomer == '\0' && *psMedia == '\0';
    return c.Send(KADU10_SRVREQ_SPLITBARCODE, &o, bLabelOnly ? 20 : sizeof(o));
  }
  // A missing reply or one of the wrong length gives a zeroed result, so its fields compare as
  // empty.
  static KADU10BARCODEPARSED Item(const ReplyPtr& p) {
    KADU10BARCODEPARSED o{};
    if (p && p->var.length == sizeof(o)) memcpy(&o, p->var.address, sizeof(o));
    return o;
  }
  static KADUBARCODETABLE GetTable(itest::Client& c) {
    KADUBARCODETABLE o{};
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETBARCODE, nullptr, 0);
    EXPECT_EQ(RC(p), 0);
    if (p && p->var.length == sizeof(o)) memcpy(&o, p->var.address, sizeof(o));
    return o;
  }
  static uint8_t PutTable(itest::Client& c, const KADUBARCODETABLE& o) {
    return RC(c.Send(KADU10_SRVREQ_PUTBARCODE, &o, sizeof(o)));
  }
  // An empty target removes the translation of the source.
  static uint8_t Translate(itest::Client& c, const char* psFrom, const char* psTo) {
    KADU10BARCODECONVERSION o{};
    Put(o.from, psFrom);
    Put(o.to, psTo);
    return RC(c.Send(KADU10_SRVREQ_ADDBARCODECONVERSION, &o, sizeof(o)));
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

// One expected parse: the reply code, rule index, key, serial and flags for a label, user and
// request defaults.
struct ParseCase {
  const char* psName;
  const char* psUser;
  std::string sLabel;
  const char* psCustomer;  // request defaults
  const char* psMedia;
  uint8_t nRC;
  uint32_t nRule;
  const char* psKeyCustomer;
  const char* psKeyMedia;
  std::string sSerial;
  uint32_t nFlags;
};

constexpr uint32_t kFromLabel = KADU10BARCODE_CUSTOMERLABEL | KADU10BARCODE_MEDIALABEL;
constexpr uint32_t kFromRequest = KADU10BARCODE_CUSTOMERREQUEST | KADU10BARCODE_MEDIAREQUEST;

// The serial a hashed label is expected to get.
std::string Hash(const std::string& s) { return QELString2Hash(s.data(), s.size()); }

// The label with its modulo-43 check character appended.
std::string WithCheck(const std::string& s) { return s + QELStrnModulo43(s.data(), s.size()); }

TEST_F(BarcodeServer, ParsesLabelsWithTheStarterDefinitions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = Admin();
  // These translations feed the "translated" cases: the first leads to an existing volume, the
  // second to a target shorter than its source.
  ASSERT_EQ(Translate(*a, "SCANNED1234567", "A.B.12345678"), 0);
  ASSERT_EQ(Translate(*a, "LONGSCANNEDLBL", "XYZ"), 0);

  std::vector<ParseCase> aCases;
  // Every generic definition: customer of 1-4 characters, media of 1-4.
  const char* aCustomers[] = {"A", "AB", "ABC", "ABCD"};
  const char* aMedia[] = {"M", "MM", "MMM", "MMMM"};
  // Generic rule index is c*4+m: "ABC.MM-VOL1" has c=2 and m=1, so rule 9.
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t m = 0; m < 4; ++m)
      aCases.push_back({"generic", kClerk, std::string(aCustomers[c]) + "." + aMedia[m] + "-VOL1", "", "", 0, c * 4 + m,
                        aCustomers[c], aMedia[m], "VOL1", kFromLabel});
  const std::vector<ParseCase> aMore = {
      {"existing volume", kClerk, "A.B.12345678", "", "", 0, 0, "A", "B", "12345678",
       kFromLabel | KADU10BARCODE_VOLUMEFOUND},
      {"serial cut at its ten characters", kClerk, "A.B.123456789012", "", "", 0, 0, "A", "B", "1234567890",
       kFromLabel},
      {"long label hashed", kClerk, "LONGLABEL0123", "ACME", "DLT", 0, 16, "ACME", "DLT", Hash("LONGLABEL0123"),
       kFromRequest | KADU10BARCODE_HASHED | KADU10BARCODE_HASHEDHERE},
      {"label with a blank hashed", kClerk, "AB CD", "ACME", "DLT", 0, 17, "ACME", "DLT", Hash("AB CD"),
       kFromRequest | KADU10BARCODE_HASHED | KADU10BARCODE_HASHEDHERE},
      {"already hashed", kClerk, "X-00C0FFEE", "ACME", "DLT", 0, 18, "ACME", "DLT", "X-00C0FFEE",
       kFromRequest | KADU10BARCODE_HASHED},
      {"request defaults", kClerk, "XYZ", "ACME", "DLT", 0, 18, "ACME", "DLT", "XYZ", kFromRequest},
      {"user defaults", kDefaults, "XYZ", "", "", 0, 18, "ACME", "DLT", "XYZ",
       KADU10BARCODE_CUSTOMERUSER | KADU10BARCODE_MEDIAUSER},
      {"only readable customer, its default media", kOnlyACME, "XYZ", "", "", 0, 18, "ACME", "LTO", "XYZ",
       KADU10BARCODE_CUSTOMERONLY | KADU10BARCODE_MEDIADEFAULT},
      {"unique serial names the media type", kClerk, "UNI001", "UNIQ", "", 0, 18, "UNIQ", "DLT", "UNI001",
       KADU10BARCODE_CUSTOMERREQUEST | KADU10BARCODE_MEDIAFROMSERIAL | KADU10BARCODE_VOLUMEFOUND},
      {"unreadable customer: no serial look-up", kClerk, "SEC001", "SECR", "", 0, 18, "SECR", "", "SEC001",
       KADU10BARCODE_CUSTOMERREQUEST},
      {"unreadable customer: no volume flags", kClerk, "SECR.LTO.SEC001", "", "", 0, 14, "SECR", "LTO", "SEC001",
       kFromLabel},
      {"translated", kClerk, "SCANNED1234567", "", "", 0, 0, "A", "B", "12345678",
       KADU10BARCODE_TRANSLATED | kFromLabel | KADU10BARCODE_VOLUMEFOUND},
      {"shorter translation leaves nothing of the label", kClerk, "LONGSCANNEDLBL", "ACME", "DLT", 0, 18, "ACME", "DLT",
       "XYZ", KADU10BARCODE_TRANSLATED | kFromRequest},
      {"suffix removed", kClerk, "ACME.LTO.ABC123L6", "", "", 0, 14, "ACME", "LTO", "ABC123",
       kFromLabel | KADU10BARCODE_SUFFIXREMOVED},
      {"serial no longer than the suffix", kClerk, "ACME.LTO.L6", "", "", 0, 14, "ACME", "LTO", "L6", kFromLabel},
      {"good check character", kClerk, "ACME.M43." + WithCheck("AB12"), "", "", 0, 14, "ACME", "M43", "AB12",
       kFromLabel},
      {"exempt length", kClerk, "ACME.M43.ABCDEF", "", "", 0, 14, "ACME", "M43", "ABCDEF", kFromLabel},
      {"wrong check character", kClerk, "ACME.M43.AB12" + std::string(1, QELStrnModulo43("AB12", 4) == 'Z' ? 'Y' : 'Z'),
       "", "", KADU10_SRVREP_BARCODE_PARSE_BADMOD43, 14, "ACME", "M43", "", kFromLabel | KADU10BARCODE_BADCHECK},
      {"one character fails the check", kClerk, "ACME.M43.Q", "", "", KADU10_SRVREP_BARCODE_PARSE_BADMOD43, 14, "ACME",
       "M43", "Q", kFromLabel | KADU10BARCODE_BADCHECK},
      {"container media and container", kClerk, "ACME.CONT.BOX1", "", "", 0, 15, "ACME", "CONT", "BOX1",
       kFromLabel | KADU10BARCODE_CONTAINERMEDIA | KADU10BARCODE_VOLUMEFOUND | KADU10BARCODE_CONTAINER},
      {"unknown customer", kClerk, "ZZZZ.LTO.X1", "", "", KADU10_SRVREP_UNKNOWN_CUSTOMERID, 0, "", "", "", 0},
  };
  aCases.insert(aCases.end(), aMore.begin(), aMore.end());

  // One session per user, kept over every case.
  std::map<std::string, std::unique_ptr<itest::Client>> aSessions;
  for (const char* ps : {kClerk, kDefaults, kOnlyACME}) aSessions[ps] = LogOn(ps);
  for (const ParseCase& o : aCases) {
    SCOPED_TRACE(std::string(o.psName) + ": " + o.sLabel);
    ReplyPtr p = Split(*aSessions[o.psUser], o.sLabel, o.psCustomer, o.psMedia);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, o.nRC);
    // An unknown customer answers no data at all, so nothing else is compared.
    if (o.nRC == KADU10_SRVREP_UNKNOWN_CUSTOMERID) {
      EXPECT_EQ(p->var.length, 0u);
      continue;
    }
    const KADU10BARCODEPARSED r = Item(p);
    EXPECT_EQ(letoh32(r.nRuleID), o.nRule);
    EXPECT_EQ(p->misc, o.nRule);
    EXPECT_EQ(Text(r.oKey.customerID, 4), o.psKeyCustomer);
    EXPECT_EQ(Text(r.oKey.mediaID, 4), o.psKeyMedia);
    // The serial is compared on success or when one is expected; the wrong-check case expects none
    // and is not compared.
    if (o.nRC == 0 || !o.sSerial.empty()) {
      EXPECT_EQ(Text(r.oKey.volumeID, 10), o.sSerial);
    }
    EXPECT_EQ(letoh32(r.nFlags), o.nFlags) << std::hex << letoh32(r.nFlags);
    if (o.nFlags & KADU10BARCODE_CONTAINER) {
      EXPECT_EQ(letoh32(r.nContainerID), 77u);
    }
    // Every key on ACME carries the customer's value 7.
    if (std::string(o.psKeyCustomer) == "ACME") {
      EXPECT_EQ(r.longbarcodeattribute, 7);
    }
  }
  // The description comes with the parse.
  EXPECT_EQ(Text(Item(Split(*aSessions[kClerk], "A.B.1")).sDescription, 40), "Generic ?.?.*");
}

// A table of its own: the range form, deletions and strips, a User-ID
// pattern, a part beyond the label, and no catch-all.
KADUBARCODETABLE OwnTable() {
  KADUBARCODETABLE o{};
  // Appends at the current count and raises the count, both little-endian; every entry is in use
  // with constant ACME and DLT and a serial from positions 1 to 10, and the entry is returned for
  // further edits.
  auto Add = [&](const char* psPattern, const char* psUser, uint32_t nFlags) -> KADUBARCODEDEF& {
    KADUBARCODEDEF& d = o.items[letoh16(o.header.count)];
    o.header.count = htole16(static_cast<uint16_t>(letoh16(o.header.count) + 1));
    d.flags = htole32(KADUBARCODEDEF_FLAG_INUSE | nFlags);
    Put(d.pattern, psPattern);
    Put(d.userid, psUser);
    Put(d.customer.constant, "ACME");
    Put(d.media.constant, "DLT");
    d.volume = KADUBARCODEEXTRACT{1, 10, 0, {}};
    return d;
  };
  // The range entry has no pattern: R100 to R199 match inclusively and R200 matches no entry.
  KADUBARCODEDEF& oRange = Add("", "*", KADUBARCODEDEF_FLAG_RANGE);
  Put(oRange.low, "R100");
  Put(oRange.high, "R199");
  // Positions 1 to 3 are deleted and "-" is stripped, so "DELAB-C-1" gives serial "ABC1".
  Add("DEL*", "*", KADUBarcodeDeleteBit(1) | KADUBarcodeDeleteBit(2) | KADUBarcodeDeleteBit(3));
  Put(o.items[1].strip, "-");
  // The clerk matches no "nobody*" User-ID, so USR1 finds no entry.
  Add("USR*", "nobody*", 0);
  // Positions 15 to 28 lie past the end of "SHORTX": the parse succeeds with an empty serial.
  Add("SHORT*", "*", 0).volume = KADUBARCODEEXTRACT{15, 28, 0, {}};
  // Positions 3 to 12 of "TAIL-1234567890123" give "IL-1234567".
  Add("TAIL*", "*", 0).volume = KADUBARCODEEXTRACT{3, 12, 0, {}};
  return o;
}

TEST_F(BarcodeServer, StoredTablesParseAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = Admin();
  ASSERT_EQ(PutTable(*a, OwnTable()), 0);
  const KADUBARCODETABLE oBack = GetTable(*a);
  // Size fields are filled in by the server when the table is stored; the starter table leaves
  // them zero.
  EXPECT_EQ(letoh16(oBack.header.totalsize), 16428);
  EXPECT_EQ(letoh16(oBack.header.entrysize), 144);
  EXPECT_EQ(letoh16(oBack.header.maxentries), 1024);
  EXPECT_EQ(letoh16(oBack.header.count), 5);
  EXPECT_EQ(oBack.items[0].volume.length, 10);
  // The server derives the length from the positions: 28 - 15 + 1 = 14.
  EXPECT_EQ(oBack.items[3].volume.length, 14);
  EXPECT_EQ(oBack.items[0].customer.length, 0);
  // The stamp names the user who stored the table.
  EXPECT_EQ(Text(oBack.header.stamp.userid, 16), KADUUSER_BRINDLECOT);

  auto c = LogOn(kClerk);
  const struct {
    const char* psLabel;
    uint8_t nRC;
    uint32_t nRule;
    const char* psSerial;
  } aCases[] = {
      {"R150", 0, 0, "R150"},      {"R100", 0, 0, "R100"},
      {"R199", 0, 0, "R199"},      {"R200", 26, 0, ""},
      {"DELAB-C-1", 0, 1, "ABC1"}, {"USR1", 26, 0, ""},
      {"SHORTX", 0, 3, ""},        {"TAIL-1234567890123", 0, 4, "IL-1234567"},
      {"ZZZ", 26, 0, ""},
  };
  for (const auto& o : aCases) {
    SCOPED_TRACE(o.psLabel);
    ReplyPtr p = Split(*c, o.psLabel);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, o.nRC);
    if (o.nRC == KADU10_SRVREP_BARCODE_PARSE_FAILED) {
      EXPECT_EQ(p->misc, 0u);
      EXPECT_EQ(p->var.length, 0u);
      continue;
    }
    const KADU10BARCODEPARSED r = Item(p);
    EXPECT_EQ(letoh32(r.nRuleID), o.nRule);
    EXPECT_EQ(Text(r.oKey.volumeID, 10), o.psSerial);
    EXPECT_EQ(Text(r.oKey.customerID, 4), "ACME");
    // Every match reports customer and media from the label, though both come from the entry's
    // constants.
    EXPECT_EQ(letoh32(r.nFlags), kFromLabel);
  }
}

TEST_F(BarcodeServer, RefusedTablesLeaveTheTableAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = Admin();
  const KADUBARCODETABLE oBefore = GetTable(*a);
  // The starter table holds 19 entries; every refusal below must leave it so.
  ASSERT_EQ(letoh16(oBefore.header.count), 19);
  // Each refused table is OwnTable with a single change.
  auto Edit = [](auto change) {
    KADUBARCODETABLE o = OwnTable();
    change(o);
    return o;
  };
  const struct {
    const char* psName;
    KADUBARCODETABLE oTable;
  } aRefused[] = {
      {"end 29", Edit([](KADUBARCODETABLE& o) { o.items[0].volume.end = 29; })},
      {"end before start", Edit([](KADUBARCODETABLE& o) {
         o.items[1].customer = KADUBARCODEEXTRACT{5, 4, 0, {}};
       })},
      {"volume part without positions or #", Edit([](KADUBARCODETABLE& o) {
         o.items[2].volume = KADUBARCODEEXTRACT{0, 0, 0, {'X'}};
       })},
      {"1025 entries", Edit([](KADUBARCODETABLE& o) { o.header.count = htole16(1025); })},
  };
  for (const auto& o : aRefused) EXPECT_EQ(PutTable(*a, o.oTable), KADU10_SRVREP_BADBARCODE) << o.psName;
  const KADUBARCODETABLE oEnd28 = Edit([](KADUBARCODETABLE& o) { o.items[0].volume.end = 28; });
  // A request too short for a table is refused on its length, before any content check.
  std::vector<uint8_t> aShort(100, 0);
  EXPECT_EQ(RC(a->Send(KADU10_SRVREQ_PUTBARCODE, aShort.data(), aShort.size())), KADU10_SRVREP_INVALID_ARG_LENGTH);
  const KADUBARCODETABLE oAfter = GetTable(*a);
  // The whole table is compared byte for byte.
  EXPECT_EQ(memcmp(&oBefore, &oAfter, sizeof(oBefore)), 0);
  // The parse still uses the starter table.
  auto c = LogOn(kClerk);
  EXPECT_EQ(letoh32(Item(Split(*c, "A.B.1")).nRuleID), 0u);
  // The table with end 28 is accepted, so the refusals below come from the clerk's rights, not the
  // content.
  EXPECT_EQ(PutTable(*a, oEnd28), 0);

  // Only a privileged session reads and stores definitions and translations.
  KADU10BARCODECONVERSION oConversion{};
  Put(oConversion.from, "X");
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_GETBARCODE, nullptr, 0)), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_PUTBARCODE, &oEnd28, sizeof(oEnd28))), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_LISTBARCODECONVERSION, nullptr, 0)), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_ADDBARCODECONVERSION, &oConversion, sizeof(oConversion))),
            KADU10_SRVREP_SECURITY_VIOLATION);
}

TEST_F(BarcodeServer, TranslationsAreListedOverwrittenAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = Admin();
  auto List = [&] {
    std::map<std::string, std::string> m;
    ReplyPtr p = a->Send(KADU10_SRVREQ_LISTBARCODECONVERSION, nullptr, 0);
    EXPECT_EQ(RC(p), 0);
    EXPECT_EQ(p->itemlength, sizeof(KADU10BARCODECONVERSION));
    const auto* pItems = static_cast<const KADU10BARCODECONVERSION*>(p->var.address);
    // Twenty-character fields: "TWENTYCHARACTERSLONG" fills one with no terminator.
    for (uint32_t i = 0; i < p->itemcount; ++i) m[Text(pItems[i].from, 20)] = Text(pItems[i].to, 20);
    return m;
  };
  EXPECT_TRUE(List().empty());
  ASSERT_EQ(Translate(*a, "ONE", "A.B.1"), 0);
  ASSERT_EQ(Translate(*a, "TWENTYCHARACTERSLONG", "A.B.2"), 0);
  EXPECT_EQ(List(), (std::map<std::string, std::string>{{"ONE", "A.B.1"}, {"TWENTYCHARACTERSLONG", "A.B.2"}}));
  ASSERT_EQ(Translate(*a, "ONE", "A.B.3"), 0);
  // An empty target removes the entry; removing one that does not exist still succeeds.
  ASSERT_EQ(Translate(*a, "TWENTYCHARACTERSLONG", ""), 0);
  EXPECT_EQ(List(), (std::map<std::string, std::string>{{"ONE", "A.B.3"}}));
  EXPECT_EQ(Translate(*a, "GONE", ""), 0);  // nothing to remove
  // A source equal to its target, or an empty source, is refused.
  EXPECT_EQ(Translate(*a, "SAME", "SAME"), KADU10_SRVREP_BARCODE_CONVERSION_INVALID);
  EXPECT_EQ(Translate(*a, "", "A.B.1"), KADU10_SRVREP_BARCODE_CONVERSION_INVALID);
  auto c = LogOn(kClerk);
  const KADU10BARCODEPARSED r = Item(Split(*c, "ONE"));
  // ONE was last translated to A.B.3, so the serial is "3".
  EXPECT_EQ(Text(r.oKey.volumeID, 10), "3");
  EXPECT_NE(letoh32(r.nFlags) & KADU10BARCODE_TRANSLATED, 0u);
}

TEST_F(BarcodeServer, EveryParseFollowsOneWholeTable) {
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  // Two one-entry tables whose description tells which key belongs to it.
  auto Table = [](const char* psDescription, const char* psCustomer, const char* psMedia) {
    KADUBARCODETABLE o{};
    o.header.count = htole16(1);
    KADUBARCODEDEF& d = o.items[0];
    Put(d.pattern, "*");
    Put(d.userid, "*");
    Put(d.description, psDescription);
    Put(d.customer.constant, psCustomer);
    Put(d.media.constant, psMedia);
    d.volume = KADUBARCODEEXTRACT{1, 10, 0, {}};
    return o;
  };
  const KADUBARCODETABLE aTables[] = {Table("ONE", "ACME", "DLT"), Table("TWO", "A", "B")};
  std::atomic<bool> bStop{false};
  std::atomic<int> nStored{0};
  // Alternates the two tables up to 5000 stores, ending early once the parses have seen both.
  std::thread oWriter([&] {
    auto a = Admin();
    for (int i = 0; i < 5000 && !bStop; ++i)
      if (PutTable(*a, aTables[i % 2]) == 0) ++nStored;
  });
  auto c = LogOn(kClerk);
  // Parses count once the first table is in place, until both were seen.
  EXPECT_TRUE(itest::WaitFor([&] { return nStored > 0; }));
  int nOne = 0, nTwo = 0;
  // Runs at least 100 parses and until both tables were seen, at most 5000.
  for (int i = 0; i < 5000 && (nOne == 0 || nTwo == 0 || i < 100); ++i) {
    const KADU10BARCODEPARSED r = Item(Split(*c, "12345678"));
    const std::string sDescription = Text(r.sDescription, 40);
    const std::string sKey = Text(r.oKey.customerID, 4) + "/" + Text(r.oKey.mediaID, 4);
    // A description from one table with the key of the other fails here, showing a parse read
    // parts of two tables.
    if (sDescription == "ONE") {
      ++nOne;
      EXPECT_EQ(sKey, "ACME/DLT");
    } else if (sDescription == "TWO") {
      ++nTwo;
      EXPECT_EQ(sKey, "A/B");
    }
  }
  bStop = true;
  oWriter.join();
  EXPECT_GT(nOne, 0);
  EXPECT_GT(nTwo, 0);
}

TEST_F(BarcodeServer, FreshHomeGetsTheStarterTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A fresh home has no stored table, so the server makes the starter table and logs it.
  EXPECT_TRUE(p_->WaitLog("Unable to find a Barcode record, so creating one")) << p_->Err();
  auto a = Admin();
  const KADUBARCODETABLE o = GetTable(*a);
  EXPECT_EQ(letoh16(o.header.count), 19);
  // Unlike a stored table, the starter table leaves its size fields zero.
  EXPECT_EQ(o.header.totalsize, 0);
  EXPECT_EQ(o.header.entrysize, 0);
  // Byte 138 of entries 16 and 17, the rules the hashed cases report, holds '#'.
  const auto* pBytes = reinterpret_cast<const uint8_t*>(&o.items[16]);
  EXPECT_EQ(pBytes[138], '#');
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&o.items[17])[138], '#');
  EXPECT_EQ(Text(o.items[18].description, 40), "Generic *");
  // Entry 15 takes its serial from positions 11 to 20, ten characters.
  EXPECT_EQ(Text(o.items[15].pattern, 32), "????[.-]????[.-]*");
  EXPECT_EQ(o.items[15].volume.start, 11);
  EXPECT_EQ(o.items[15].volume.end, 20);
  EXPECT_EQ(o.items[15].volume.length, 10);
  EXPECT_EQ(Text(o.items[0].userid, 20), "*");
  EXPECT_EQ(letoh32(o.items[0].flags), KADUBARCODEDEF_FLAG_INUSE);
  EXPECT_TRUE(p_->Terminate());
  p_.reset();
  // The next start loads what the first one stored.
  ASSERT_NO_FATAL_FAILURE(Start());
  // The restart finds the 19 entries the first start stored.
  EXPECT_TRUE(p_->WaitLog("19 Barcode Definitions loaded")) << p_->Err();
}

TEST_F(BarcodeServer, UnreadableStoredTableStopsTheStart) {
  // A home that has held data, as one whose table went bad would be.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(p_->Terminate());
  p_.reset();
  // A record of the wrong size in the table's place, written while no server runs.
  const std::vector<uint8_t> aWrongSize(100, 1);
  ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.options", "Barcodes", 8, aWrongSize.data(),
                                 static_cast<uint32_t>(aWrongSize.size())));
  bool bListening = false;
  p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
  EXPECT_FALSE(bListening);
  ASSERT_TRUE(p_->Wait());
  // The start fails with exit code 1 before listening.
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Err();
  EXPECT_NE(p_->Err().find("Unable to read the Barcode record"), std::string::npos) << p_->Err();
  // Nothing was written: the run-time options are still missing.
  EXPECT_EQ(p_->Err().find("Unable to find a Barcode record"), std::string::npos);
  p_.reset();
}

}  // namespace

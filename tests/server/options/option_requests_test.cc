// The option requests in-process: a core with its options and directory-group
// areas on a real database home, handlers called as the dispatcher calls them
// with sessions of each kind.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "QEL/QELTCP.h"
#include "kadu10/KADU10Codes.h"
#include "options/KADU10OptionRequests.h"
#include "process/KADU10OptionLoader.h"
#include "server/db_home.h"

namespace {

// Session kinds a test can run as; Run turns each one into session flags and user bytes.
enum class Who { Nobody, Plain, Admin, Privileged };

// The fixture works on an opened database home. SetUp initialises the option control, loads the
// options, then initialises the directory-group control and hands it the option control. TearDown
// terms them in reverse order and also terms the procedure table.
class OptionRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone to UTC so stamps and clock comparisons do not depend on the host's local time.
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_EQ(oHome.Open(), 1);
    KADU10CORE_CONTROL* pCore = core();
    ASSERT_EQ(KADU10OptionControl_Init(&pCore->oOption, &pCore->oDB), 1);
    ASSERT_EQ(LoadOptions(pCore), 1);
    ASSERT_EQ(KADU10ADControl_Init(&pCore->oAD, &pCore->oOption), 1);
  }
  void TearDown() override {
    core()->oAD.term(&core()->oAD);
    core()->oOption.term(&core()->oOption);
    core()->oProcedure.term(&core()->oProcedure);
  }
  KADU10CORE_CONTROL* core() { return oHome.core(); }
  KADU10OPTION_CONTROL* options() { return &core()->oOption; }

  // Runs the registered handler of nCode for a session of the given kind;
  // returns the reply code.
  uint8_t Run(uint32_t nCode, Who eWho, const void* pArgument = nullptr, uint32_t nLength = 0) {
    // A fresh session for each call, so flags, user bytes and reply counters start over; assigning
    // to pSession destroys the previous one.
    pSession = TestSession::Make(core(), "opuser");
    KADU10SESSION* s = pSession->session();
    s->nFlags = 0;
    if (eWho != Who::Nobody) s->nFlags |= KADU10SESSION_FLAG_LOGGEDON;
    if (eWho == Who::Privileged) s->nFlags |= KADU10SESSION_FLAG_PRIVILEGED;
    // Administrator is a user byte, not a flag, so an Admin session is logged on but not
    // privileged.
    if (eWho == Who::Admin) s->aUser[KADU10SESSION_USER_ADMIN_BYTE] = 1;
    // The connection's last function is set to nCode, as the dispatcher would set it before
    // calling the handler.
    pSession->oSlot.oConnection.nLastFunction = static_cast<uint16_t>(nCode);
    // The argument is copied into aArgument, which outlives the handler call, and the request
    // points at that copy; a zero length leaves the address null.
    aArgument.assign(static_cast<const uint8_t*>(pArgument), static_cast<const uint8_t*>(pArgument) + nLength);
    QELTCP_REQUEST oRequest{};
    oRequest.function = static_cast<uint8_t>(nCode);
    oRequest.var.length = nLength;
    oRequest.var.address = aArgument.empty() ? nullptr : aArgument.data();
    // The handler is looked up in the core's procedure table by code; a missing entry fails the
    // test and returns 255 without calling anything.
    const KADU10PROCEDURE_ENTRY& oEntry = core()->oProcedure.aEntries[nCode];
    EXPECT_NE(oEntry.pHandler, nullptr) << nCode;
    if (oEntry.pHandler == nullptr) return 255;
    oEntry.pHandler(core(), &oRequest, s);
    EXPECT_EQ(pSession->nReplies, 1u) << "one reply per request";
    return pSession->rc();
  }
  template <class Record>
  uint8_t Put(uint32_t nCode, Who eWho, const Record& oRecord) {
    // Sends the record's raw bytes, at its full size, as the argument.
    return Run(nCode, eWho, &oRecord, sizeof(oRecord));
  }
  // The reply's one item.
  template <class Record>
  std::unique_ptr<Record> Item() {
    // Fails the test unless the reply holds exactly one item of Record's size, but still copies
    // sizeof(Record) bytes from the payload.
    EXPECT_EQ(pSession->oReply.itemcount, 1u);
    EXPECT_EQ(pSession->oReply.itemlength, sizeof(Record));
    auto p = std::make_unique<Record>();
    memcpy(p.get(), pSession->aPayload, sizeof(Record));
    return p;
  }
  template <class Record>
  std::unique_ptr<Record> Stored(uint32_t nIndex) {
    auto p = std::make_unique<Record>();
    // Reads the stored record through the control's get; returns null when get reports no record,
    // which tests use to show nothing was stored.
    if (!options()->get(options(), nIndex, p.get())) return nullptr;
    return p;
  }

  OpenHome oHome;
  std::unique_ptr<TestSession> pSession;
  std::vector<uint8_t> aArgument;
};

// A stamp 3600 seconds ahead of now, stored little-endian. On a live or stored record it makes the
// next put look older than what is there, and that put is answered 16.
KADUUPDATEID FutureStamp() {
  KADUUPDATEID o{};
  o.time.tv_sec = htole32(static_cast<uint32_t>(time(nullptr)) + 3600);
  return o;
}

// All KADUADSECURITY_MAX entries are filled with the same valid entry and only the header count
// varies, so the count alone decides what is accepted; 301 is one past the limit.
std::unique_ptr<KADUADSECURITY> GroupTable(uint16_t nCount) {
  auto p = std::make_unique<KADUADSECURITY>();
  memset(p.get(), 0, sizeof(*p));
  for (uint16_t i = 0; i < KADUADSECURITY_MAX; ++i) {
    strcpy(p->items[i].pattern, "*");
    memcpy(p->items[i].customer, "AB", 2);
    p->items[i].access = KADU_ACCESS_READ;
  }
  p->header.count = htole16(nCount);
  return p;
}

// Whether every stamp check and store a put request made ran under the
// options' store lock (tried from the holding thread: busy).
bool g_bAllHeld = true;
// Counts the wrapped calls, so a test can tell the wrappers actually ran.
int g_nCalls = 0;
// If trylock succeeds, the store lock was free during this call: it is released at once and the
// run is marked as not held.
void NoteHeld(KADU10OPTION_CONTROL* p) {
  ++g_nCalls;
  if (pthread_mutex_trylock(&p->oStoreLock.mLock) == 0) {
    pthread_mutex_unlock(&p->oStoreLock.mLock);
    g_bAllHeld = false;
  }
}
// Each wrapper records the lock state and then delegates to the real control function, so
// installing them changes nothing else.
int HeldRead(KADU10OPTION_CONTROL* p, uint32_t n, void* pBuffer) {
  NoteHeld(p);
  return KADU10OptionControl_Read(p, n, pBuffer);
}
int HeldPut(KADU10OPTION_CONTROL* p, uint32_t n, const void* pBuffer) {
  NoteHeld(p);
  return KADU10OptionControl_Put(p, n, pBuffer);
}
void HeldOptions(KADU10OPTION_CONTROL* p, KADUOPTIONS* pOut) {
  NoteHeld(p);
  KADU10OptionControl_Options(p, pOut);
}
void HeldSetOptions(KADU10OPTION_CONTROL* p, const KADUOPTIONS* pIn) {
  NoteHeld(p);
  KADU10OptionControl_SetOptions(p, pIn);
}

// Installed in the control to make every read fail with EIO and every put report failure by
// returning 0; tests restore the real functions afterwards.
int FailingRead(KADU10OPTION_CONTROL*, uint32_t, void*) { return EIO; }
int FailingPut(KADU10OPTION_CONTROL*, uint32_t, const void*) { return 0; }

}  // namespace

// Who may run what, on a fresh home (no journal, attribute or group record).
TEST_F(OptionRequests, AccessRulesOnAFreshHome) {
  struct Case {
    uint32_t nCode;
    uint8_t aRC[4];  // nobody, plain, administrator, privileged
  };
  // On a fresh home, 44 (134 for the attribute list) answers an allowed read that finds no record;
  // these are the same codes a failing read gives further down. The journal list reads for
  // administrators only, the group table for privileged sessions only, and the attribute list for
  // any session that is logged on.
  const Case aCases[] = {
      {KADU10_SRVREQ_GETOPTIONS, {28, 0, 0, 0}},
      {KADU10_SRVREQ_GETJOURNALLIST, {28, 40, 44, 40}},
      {KADU10_SRVREQ_GETADGROUP, {28, 40, 40, 44}},
      {KADU10_SRVREQ_GETATTRIBUTELIST, {28, 134, 134, 134}},
  };
  // The loop index is cast to Who, so the order of aRC must follow the order of the enum.
  for (const Case& c : aCases)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(Run(c.nCode, static_cast<Who>(w)), c.aRC[w]) << c.nCode << " as " << w;

  const KADUOPTIONS oOptions{};
  const KADUJOURNALLIST oJournal{};
  const KADUATTRIBUTELIST oAttributes{};
  auto pTable = GroupTable(0);
  for (Who w : {Who::Nobody, Who::Plain, Who::Admin}) {
    // Options, group-table and attribute-list puts are for privileged sessions only; every other
    // session gets 28 or 40.
    const uint8_t nDenied = w == Who::Nobody ? 28 : 40;
    EXPECT_EQ(Put(KADU10_SRVREQ_PUTOPTIONS, w, oOptions), nDenied);
    EXPECT_EQ(Put(KADU10_SRVREQ_PUTADGROUP, w, *pTable), nDenied);
    EXPECT_EQ(Put(KADU10_SRVREQ_PUTATTRIBUTELIST, w, oAttributes), nDenied);
  }
  // Only the admin user byte grants a journal-list put; the privileged flag alone does not.
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTJOURNALLIST, Who::Plain, oJournal), 40);
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTJOURNALLIST, Who::Privileged, oJournal), 40);  // administrators only
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTJOURNALLIST, Who::Admin, oJournal), 0);
  // Nothing refused was stored.
  EXPECT_EQ(Stored<KADUADSECURITY>(KADU10_OPTION_ADSECURITY), nullptr);
  EXPECT_EQ(Stored<KADUATTRIBUTELIST>(KADU10_OPTION_ATTRIBUTELIST), nullptr);
}

TEST_F(OptionRequests, GetOptionsHidesTheStampAndPrivilegedBytesFromOthers) {
  ASSERT_EQ(Run(KADU10_SRVREQ_GETOPTIONS, Who::Privileged), 0);
  auto pDefault = Item<KADUOPTIONS>();
  KADUOPTIONS oExpected{};
  // Before any put, the stored options equal the defaults applied to an all-zero record.
  KADU10SetDefaultOptions(&oExpected);
  EXPECT_EQ(memcmp(pDefault.get(), &oExpected, sizeof(oExpected)), 0);

  KADUOPTIONS oPut{};
  // Every byte is 'o', so the hidden ranges show as zeros in the admin's copy, and byte 184 reads
  // back as 'o' in the privileged copy.
  memset(&oPut, 'o', sizeof(oPut));
  ASSERT_EQ(Put(KADU10_SRVREQ_PUTOPTIONS, Who::Privileged, oPut), 0);
  ASSERT_EQ(Run(KADU10_SRVREQ_GETOPTIONS, Who::Privileged), 0);
  auto pSeen = Item<KADUOPTIONS>();
  ASSERT_EQ(Run(KADU10_SRVREQ_GETOPTIONS, Who::Admin), 0);
  auto pHidden = Item<KADUOPTIONS>();
  const auto* a = reinterpret_cast<const uint8_t*>(pSeen.get());
  const auto* b = reinterpret_cast<const uint8_t*>(pHidden.get());
  for (size_t i = 0; i < sizeof(KADUOPTIONS); ++i) {
    // These are the same ranges the record-level hide clears: 0–35, where the stamp lies, and
    // 184–247.
    if (i < 36 || (i >= 184 && i < 248))
      ASSERT_EQ(b[i], 0) << i;
    else
      ASSERT_EQ(b[i], a[i]) << i;
  }
  EXPECT_EQ(a[184], 'o');
  // The put replaced the client's stamp bytes with the server's stamp, which names the session's
  // user.
  EXPECT_STREQ(pSeen->stamp.userid, "opuser");
}

TEST_F(OptionRequests, PutOptionsStoresWithTheServersStampAndReplacesTheLiveRecord) {
  KADUOPTIONS oPut{};
  memset(&oPut, 'x', sizeof(oPut));
  // customerfilter gets a real string, so the test can tell it survived the store while the rest
  // of the record stays 'x'.
  strcpy(oPut.customerfilter, "C*");
  timeval32 oBefore;  // the server's own clock: time() may trail it by a tick
  QELTimeTOD(&oBefore);
  const uint32_t tBefore = oBefore.tv_sec;
  ASSERT_EQ(Put(KADU10_SRVREQ_PUTOPTIONS, Who::Privileged, oPut), 0);
  auto pStored = Stored<KADUOPTIONS>(KADU10_OPTION_OPTIONS);
  ASSERT_NE(pStored, nullptr);
  EXPECT_EQ(std::string(pStored->stamp.userid, 6), "opuser");
  // The user id is NUL-terminated after its six characters, although the client sent 'x' there.
  EXPECT_EQ(pStored->stamp.userid[6], '\0');
  // The stamp also records the request code, in little-endian.
  EXPECT_EQ(letoh16(pStored->stamp.program.function), KADU10_SRVREQ_PUTOPTIONS);
  EXPECT_GE(letoh32(pStored->stamp.time.tv_sec), tBefore);
  EXPECT_EQ(std::string(pStored->idchars), std::string(19, 'x'));  // byte 55 forced to NUL
  EXPECT_STREQ(pStored->customerfilter, "C*");
  KADUOPTIONS oLive;
  options()->options(options(), &oLive);
  // The control's live copy must be byte-equal to the stored record.
  EXPECT_EQ(memcmp(&oLive, pStored.get(), sizeof(oLive)), 0);

  // A live record stamped in the future: the clock went back; refuse.
  oLive.stamp = FutureStamp();
  // The future stamp goes onto the live record through setoptions. The new put's server stamp is
  // then older than it, so the put is refused with 16 and the stored filter stays "C*".
  options()->setoptions(options(), &oLive);
  KADUOPTIONS oLater{};
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTOPTIONS, Who::Privileged, oLater), 16);
  auto pStill = Stored<KADUOPTIONS>(KADU10_OPTION_OPTIONS);
  EXPECT_STREQ(pStill->customerfilter, "C*");
}

TEST_F(OptionRequests, PutADGroupRefusesMoreThan300EntriesAndStoresNothing) {
  KADU10ADGROUPSET* pSet = nullptr;
  // A set holding group G. addsecurity fills aOut from the live table for this set and returns how
  // many entries it added, which is 0 while no table is live.
  ASSERT_EQ(KADU10ADGroupSet_Add(&pSet, "G", 1), 1);
  std::vector<KADUACCESSENTRY> aOut(KADUADSECURITY_MAX);
  KADU10AD_CONTROL* pAD = &core()->oAD;

  auto pTooMany = GroupTable(301);
  // 301 entries, one over the limit, are answered 68; nothing is stored and the live table stays
  // empty.
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTADGROUP, Who::Privileged, *pTooMany), 68);
  EXPECT_EQ(Stored<KADUADSECURITY>(KADU10_OPTION_ADSECURITY), nullptr);
  EXPECT_EQ(pAD->addsecurity(pAD, pSet, aOut.data(), KADUADSECURITY_MAX), 0u);

  auto pFull = GroupTable(300);
  // The store sets the header's size fields itself: totalsize comes back as 20744, the ADSecurity
  // size in the record table, whatever the client sent.
  pFull->header.totalsize = 1;  // forced back by the store
  ASSERT_EQ(Put(KADU10_SRVREQ_PUTADGROUP, Who::Privileged, *pFull), 0);
  auto pStored = Stored<KADUADSECURITY>(KADU10_OPTION_ADSECURITY);
  ASSERT_NE(pStored, nullptr);
  EXPECT_EQ(letoh16(pStored->header.totalsize), 20744);
  EXPECT_EQ(letoh16(pStored->header.entrysize), 69);
  EXPECT_EQ(letoh16(pStored->header.maxentries), 300);
  EXPECT_EQ(letoh16(pStored->header.count), 300);
  EXPECT_EQ(pAD->addsecurity(pAD, pSet, aOut.data(), KADUADSECURITY_MAX), 300u);  // live at once

  ASSERT_EQ(Run(KADU10_SRVREQ_GETADGROUP, Who::Privileged), 0);
  // The get answers the stored table byte for byte.
  EXPECT_EQ(memcmp(Item<KADUADSECURITY>().get(), pStored.get(), sizeof(KADUADSECURITY)), 0);

  // The live table stamped in the future: refused, the table stays.
  auto pFuture = GroupTable(300);
  pFuture->header.stamp = FutureStamp();
  // replace puts the future-stamped table live without storing it. The put is checked against the
  // live table's stamp and refused with 16, and the stored count stays 300.
  pAD->replace(pAD, pFuture.get());
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTADGROUP, Who::Privileged, *GroupTable(1)), 16);
  EXPECT_EQ(letoh16(Stored<KADUADSECURITY>(KADU10_OPTION_ADSECURITY)->header.count), 300);
  pAD->unloadmap(pAD, &pSet);
}

TEST_F(OptionRequests, JournalListIsStoredWholeAndGuardedByItsStoredStamp) {
  auto pList = std::make_unique<KADUJOURNALLIST>();
  // Only data is filled; the server sets the stamp on the put.
  memset(pList->data, 'j', sizeof(pList->data));
  ASSERT_EQ(Put(KADU10_SRVREQ_PUTJOURNALLIST, Who::Admin, *pList), 0);
  ASSERT_EQ(Run(KADU10_SRVREQ_GETJOURNALLIST, Who::Admin), 0);
  auto pSeen = Item<KADUJOURNALLIST>();
  EXPECT_EQ(memcmp(pSeen->data, pList->data, sizeof(pList->data)), 0);
  EXPECT_STREQ(pSeen->stamp.userid, "opuser");

  // A stored list stamped in the future refuses the put.
  pList->stamp = FutureStamp();
  // The future stamp is written straight into the stored record, bypassing the handler, because
  // the journal-list put checks the stored stamp rather than a live copy.
  ASSERT_EQ(options()->put(options(), KADU10_OPTION_JOURNALLIST, pList.get()), 1);
  auto pNew = std::make_unique<KADUJOURNALLIST>();
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTJOURNALLIST, Who::Admin, *pNew), 16);
  EXPECT_EQ(Stored<KADUJOURNALLIST>(KADU10_OPTION_JOURNALLIST)->data[0], 'j');
}

TEST_F(OptionRequests, AttributeListKeepsItsLastByteNulAndIsGuardedByTheOptionsStamp) {
  auto pList = std::make_unique<KADUATTRIBUTELIST>();
  memset(pList->data, 'a', sizeof(pList->data));
  ASSERT_EQ(Put(KADU10_SRVREQ_PUTATTRIBUTELIST, Who::Privileged, *pList), 0);
  ASSERT_EQ(Run(KADU10_SRVREQ_GETATTRIBUTELIST, Who::Plain), 0);
  auto pSeen = Item<KADUATTRIBUTELIST>();
  // The reply string is one byte shorter than data, because the put forced the last byte to NUL.
  EXPECT_EQ(std::string(pSeen->data), std::string(sizeof(pSeen->data) - 1, 'a'));

  KADUOPTIONS oLive;
  options()->options(options(), &oLive);
  // A future stamp on the live options, not on the attribute list itself, is enough to refuse the
  // attribute-list put.
  oLive.stamp = FutureStamp();
  options()->setoptions(options(), &oLive);
  EXPECT_EQ(Put(KADU10_SRVREQ_PUTATTRIBUTELIST, Who::Privileged, KADUATTRIBUTELIST{}), 16);
  EXPECT_EQ(Stored<KADUATTRIBUTELIST>(KADU10_OPTION_ATTRIBUTELIST)->data[0], 'a');
}

TEST_F(OptionRequests, ReadAndStoreFailuresAnswerTheirCodes) {
  auto pTable = GroupTable(1);
  struct Case {
    uint32_t nCode;
    std::vector<uint8_t> aArgument;
    uint8_t nRC;
  };
  auto Bytes = [](const auto& o) {
    const auto* p = reinterpret_cast<const uint8_t*>(&o);
    return std::vector<uint8_t>(p, p + sizeof(o));
  };
  // With reads failing, each get answers its missing-record code, and a journal-list put fails
  // with 44 because it must read the stored stamp first.
  const Case aReads[] = {
      {KADU10_SRVREQ_GETOPTIONS, {}, 44},
      {KADU10_SRVREQ_GETJOURNALLIST, {}, 44},
      {KADU10_SRVREQ_GETADGROUP, {}, 44},
      {KADU10_SRVREQ_GETATTRIBUTELIST, {}, 134},
      {KADU10_SRVREQ_PUTJOURNALLIST, Bytes(KADUJOURNALLIST{}), 44},  // its stamp cannot be compared
  };
  // Every read through the control now fails with EIO until the real read is put back. Journal
  // requests run as an administrator, since privilege alone is refused.
  options()->read = FailingRead;
  for (const Case& c : aReads)
    EXPECT_EQ(Run(c.nCode,
                  c.nCode == KADU10_SRVREQ_GETJOURNALLIST || c.nCode == KADU10_SRVREQ_PUTJOURNALLIST ? Who::Admin
                                                                                                     : Who::Privileged,
                  c.aArgument.data(), static_cast<uint32_t>(c.aArgument.size())),
              c.nRC)
        << c.nCode;
  options()->read = KADU10OptionControl_Read;

  const Case aStores[] = {
      {KADU10_SRVREQ_PUTOPTIONS, Bytes(KADUOPTIONS{}), 27},
      {KADU10_SRVREQ_PUTJOURNALLIST, Bytes(KADUJOURNALLIST{}), 27},
      {KADU10_SRVREQ_PUTADGROUP, Bytes(*pTable), 27},
      {KADU10_SRVREQ_PUTATTRIBUTELIST, Bytes(KADUATTRIBUTELIST{}), 27},
  };
  KADUOPTIONS oLiveBefore;
  options()->options(options(), &oLiveBefore);
  // With put failing, every put answers 27. The checks after the loop show that neither the live
  // options nor the live group table moved, so the live copies change only after a successful
  // store.
  options()->put = FailingPut;
  for (const Case& c : aStores)
    EXPECT_EQ(Run(c.nCode, c.nCode == KADU10_SRVREQ_PUTJOURNALLIST ? Who::Admin : Who::Privileged, c.aArgument.data(),
                  static_cast<uint32_t>(c.aArgument.size())),
              c.nRC)
        << c.nCode;
  options()->put = KADU10OptionControl_Put;
  // A failed store leaves the live records as they were.
  KADUOPTIONS oLive;
  options()->options(options(), &oLive);
  EXPECT_EQ(memcmp(&oLive, &oLiveBefore, sizeof(oLive)), 0);
  // A count of 0 shows the group table never went live.
  EXPECT_EQ(core()->oAD.oTable.header.count, 0);
}

// Check, store and live copy of each put run under one lock, so a request
// stamped earlier cannot store over a later one that passed its check first.
TEST_F(OptionRequests, PutsCheckAndStoreUnderTheStoreLock) {
  KADU10OPTION_CONTROL* p = options();
  // Each control entry point a put can use is wrapped, so every call checks that the store lock is
  // held.
  p->read = HeldRead;
  p->put = HeldPut;
  p->options = HeldOptions;
  p->setoptions = HeldSetOptions;
  auto pJournal = std::make_unique<KADUJOURNALLIST>();
  auto pAttributes = std::make_unique<KADUATTRIBUTELIST>();
  const struct {
    uint32_t nCode;
    int nCalls;  // reads and stores of the options area at least
  } aCases[] = {{KADU10_SRVREQ_PUTOPTIONS, 3},
                {KADU10_SRVREQ_PUTJOURNALLIST, 2},
                {KADU10_SRVREQ_PUTADGROUP, 1},
                {KADU10_SRVREQ_PUTATTRIBUTELIST, 2}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.nCode);
    g_bAllHeld = true;
    g_nCalls = 0;
    uint8_t nRC = 255;
    if (c.nCode == KADU10_SRVREQ_PUTOPTIONS) nRC = Put(c.nCode, Who::Privileged, KADUOPTIONS{});
    if (c.nCode == KADU10_SRVREQ_PUTJOURNALLIST) nRC = Put(c.nCode, Who::Admin, *pJournal);
    // GroupTable(1) is a temporary that lives until the end of the full expression, long enough
    // for Put to copy it.
    if (c.nCode == KADU10_SRVREQ_PUTADGROUP) nRC = Put(c.nCode, Who::Privileged, *GroupTable(1));
    if (c.nCode == KADU10_SRVREQ_PUTATTRIBUTELIST) nRC = Put(c.nCode, Who::Privileged, *pAttributes);
    EXPECT_EQ(nRC, 0);
    EXPECT_GE(g_nCalls, c.nCalls);
    EXPECT_TRUE(g_bAllHeld);
  }
  // Released after each request: a later one is not stuck.
  EXPECT_EQ(pthread_mutex_trylock(&p->oStoreLock.mLock), 0);
  pthread_mutex_unlock(&p->oStoreLock.mLock);
}

// A read-only site refuses every put as a failed store, with the read-only
// error in the feedback byte, and keeps stored and live records as they were.
TEST_F(OptionRequests, PutsOnAReadOnlySiteAreRefusedAndChangeNothing) {
  // Init is rerun after the read-only flag is set, so the control is built on a read-only
  // database; the options record stored in SetUp is still readable.
  options()->term(options());
  core()->oDB.nFlags |= KADU10DB_FLAG_READONLY;
  ASSERT_EQ(KADU10OptionControl_Init(&core()->oOption, &core()->oDB), 1);
  KADUOPTIONS oLive{};
  options()->options(options(), &oLive);
  auto pBefore = Stored<KADUOPTIONS>(KADU10_OPTION_OPTIONS);
  ASSERT_NE(pBefore, nullptr);

  KADUOPTIONS oOptions{};
  strcpy(oOptions.customerfilter, "Z*");
  KADUJOURNALLIST oJournal{};
  KADUATTRIBUTELIST oAttributes{};
  auto pTable = GroupTable(1);
  struct Case {
    uint32_t nCode;
    Who eWho;
    std::vector<uint8_t> aArgument;
  };
  auto Bytes = [](const auto& o) {
    const auto* p = reinterpret_cast<const uint8_t*>(&o);
    return std::vector<uint8_t>(p, p + sizeof(o));
  };
  const Case aCases[] = {{KADU10_SRVREQ_PUTOPTIONS, Who::Privileged, Bytes(oOptions)},
                         {KADU10_SRVREQ_PUTJOURNALLIST, Who::Admin, Bytes(oJournal)},
                         {KADU10_SRVREQ_PUTADGROUP, Who::Privileged, Bytes(*pTable)},
                         {KADU10_SRVREQ_PUTATTRIBUTELIST, Who::Privileged, Bytes(oAttributes)}};
  for (const Case& c : aCases) {
    EXPECT_EQ(Run(c.nCode, c.eWho, c.aArgument.data(), static_cast<uint32_t>(c.aArgument.size())),
              KADU10_SRVREP_DB_WRITE_FAILED)
        << c.nCode;
    // The feedback byte carries the read-only error alongside the write-failed reply code.
    EXPECT_EQ(pSession->oReply.feedback, KADU10DB_READONLY_ERROR) << c.nCode;
  }
  auto pAfter = Stored<KADUOPTIONS>(KADU10_OPTION_OPTIONS);
  ASSERT_NE(pAfter, nullptr);
  EXPECT_EQ(memcmp(pAfter.get(), pBefore.get(), sizeof(KADUOPTIONS)), 0);
  KADUOPTIONS oLiveAfter{};
  options()->options(options(), &oLiveAfter);
  EXPECT_EQ(memcmp(&oLiveAfter, &oLive, sizeof(oLive)), 0);
  // Neither a journal list nor an attribute list was written.
  EXPECT_EQ(Stored<KADUJOURNALLIST>(KADU10_OPTION_JOURNALLIST), nullptr);
  EXPECT_EQ(Stored<KADUATTRIBUTELIST>(KADU10_OPTION_ATTRIBUTELIST), nullptr);
  const std::string sErrors = oHome.ErrorFile();
  // A refused put on a read-only site writes no read-only-database message to the error file.
  EXPECT_EQ(sErrors.find("read-only database"), std::string::npos) << sErrors;
}

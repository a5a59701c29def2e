// Homes that ran for years, started by the built server: a container
// registry of thousands of registrations written before the registry had
// its index (the first start fills the index; after adds, removals and
// renames cut off by SIGKILL the index is the registry's, and equal to one
// built from scratch), and the slot and message-user indexes written in
// their older form (a slot's volumes and a user's responses as unsorted
// duplicates under one key), converted once at the first start with the
// same listings and counts.
#include <endian.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELDate.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/verify_files.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "kadu10/KADUContainer.h"
#include "kadu10/KADUMessage.h"
#include "kadu10/KADUZone.h"
#include "records/messages/KADU10Message.h"
#include "records/movement/KADU10Container.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;

constexpr char kIndex[] = "KADU10.container-key";

// The server's database environment on a stopped home, for writing what an
// older server left and reading the files as they stand.
class Home {
 public:
  explicit Home(const std::string& sHome) : pCore_(std::make_unique<KADU10CORE_CONTROL>()) {
    std::memset(pCore_.get(), 0, sizeof(KADU10CORE_CONTROL));
    pCore_->psHome = strdup(sHome.c_str());
    pCore_->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen_ = itest::MakeHome(sHome) && KADU10DBControl_Init(&pCore_->oDB, pCore_.get()) == 1;
  }
  ~Home() {
    for (DB* p : aOpened_) KADU10DBClose(p);
    if (bOpen_) KADU10DBControl_Term(&pCore_->oDB);
    free(pCore_->psHome);
  }
  bool Open() const { return bOpen_; }
  DB_ENV* env() { return pCore_->oDB.pEnv; }
  // A row's database as it is, associated with nothing.
  DB* Row(uint32_t nRow) {
    DB* p = pCore_->oDB.open(&pCore_->oDB, nullptr, nRow);
    if (p != nullptr) aOpened_.push_back(p);
    return p;
  }
  // Every key and data of a database, in its order.
  static std::vector<std::pair<std::string, std::string>> Pairs(DB* p) {
    std::vector<std::pair<std::string, std::string>> a;
    DBC* pCursor = nullptr;
    if (p == nullptr || p->cursor(p, nullptr, &pCursor, 0) != 0) return a;
    DBT k{}, d{};
    while (pCursor->get(pCursor, &k, &d, DB_NEXT) == 0)
      a.emplace_back(std::string(static_cast<char*>(k.data), k.size), std::string(static_cast<char*>(d.data), d.size));
    pCursor->close(pCursor);
    return a;
  }
  // Removes a row's file and makes it anew in an older form: duplicates,
  // the entries put in the order given, each after its key's others.
  bool OldForm(uint32_t nRow, const std::vector<std::pair<std::string, std::string>>& aEntries) {
    char sName[128];
    KADU10DBGetName(nRow, sName, sizeof(sName));
    DB_ENV* pEnv = env();
    if (pEnv->dbremove(pEnv, nullptr, sName, nullptr, DB_AUTO_COMMIT) != 0) return false;
    DB* p = nullptr;
    if (db_create(&p, pEnv, 0) != 0) return false;
    p->set_flags(p, DB_DUP);
    bool bOK = p->open(p, nullptr, sName, nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600) == 0;
    DB_TXN* pTxn = nullptr;
    DBC* pCursor = nullptr;
    bOK = bOK && pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) == 0 && p->cursor(p, pTxn, &pCursor, 0) == 0;
    for (const auto& [sKey, sData] : aEntries) {
      if (!bOK) break;
      DBT k{}, d{};
      k.data = const_cast<char*>(sKey.data());
      k.size = static_cast<uint32_t>(sKey.size());
      d.data = const_cast<char*>(sData.data());
      d.size = static_cast<uint32_t>(sData.size());
      bOK = pCursor->put(pCursor, &k, &d, DB_KEYLAST) == 0;
    }
    if (pCursor != nullptr) pCursor->close(pCursor);
    if (pTxn != nullptr) bOK = (bOK ? pTxn->commit(pTxn, 0) : pTxn->abort(pTxn)) == 0 && bOK;
    p->close(p, 0);
    return bOK;
  }

 private:
  std::unique_ptr<KADU10CORE_CONTROL> pCore_;
  std::vector<DB*> aOpened_;
  bool bOpen_ = false;
};

template <class T>
std::string Bytes(const T& o) {
  return std::string(reinterpret_cast<const char*>(&o), sizeof(o));
}

// The registry index a build from scratch holds: every registration but
// the removed ones (18 zero bytes), keyed by its volume key and number
// (big-endian), its data the number as the queue keeps it.
std::set<std::pair<std::string, std::string>> IndexOf(
    const std::vector<std::pair<std::string, std::string>>& aRegistry) {
  std::set<std::pair<std::string, std::string>> a;
  for (const auto& [sNumber, sKey] : aRegistry) {
    if (sKey == std::string(18, '\0')) continue;
    db_recno_t n = 0;
    std::memcpy(&n, sNumber.data(), sizeof(n));
    const uint32_t nBig = htobe32(n);
    a.emplace(sKey + Bytes(nBig), sNumber);
  }
  return a;
}

std::set<std::pair<std::string, std::string>> AsSet(const std::vector<std::pair<std::string, std::string>>& a) {
  return {a.begin(), a.end()};
}

class GrownHome : public vtest::VolumeServer {
 protected:
  // Stops the server with SIGTERM; its log lines.
  std::string Stop() {
    EXPECT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
    std::string s = p_->Err();
    p_.reset();
    return s;
  }
  std::vector<std::pair<std::string, std::string>> RowPairs(uint32_t nRow) {
    Home o(oHome_.Home());
    EXPECT_TRUE(o.Open());
    return Home::Pairs(o.Row(nRow));
  }
};

// --- the container registry ------------------------------------------------

constexpr int kRegistrations = 3000;

KADUVOLSKey Tape(const char* psFormat, int i, const char* psMedia = "LTO") {
  char s[16];
  std::snprintf(s, sizeof(s), psFormat, i);
  return vtest::Key("CUST", psMedia, s);
}

// A registry as years of an older server leave it, with no index: tape i
// registered as number i + 1, every tenth registration removed since, and
// tape 7 registered once more at the end (a rename onto a stale key).
void WriteOldRegistry(const std::string& sHome) {
  Home o(sHome);
  ASSERT_TRUE(o.Open());
  DB* pRegistry = o.Row(KADU10DB_ROW_CONTAINER);
  ASSERT_NE(pRegistry, nullptr);
  DB_ENV* pEnv = o.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  for (int i = 0; i <= kRegistrations; ++i) {
    KADUVOLSKey k = Tape("T%05d", i < kRegistrations ? i : 7);
    if (i < kRegistrations && i % 10 == 3) k = KADUVOLSKey{};
    db_recno_t n = 0;
    DBT dk{}, dd{};
    dk.data = &n;
    dk.ulen = sizeof(n);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &k;
    dd.size = sizeof(k);
    ASSERT_EQ(pRegistry->put(pRegistry, pTxn, &dk, &dd, DB_APPEND), 0) << i;
    ASSERT_EQ(n, static_cast<db_recno_t>(i + 1));
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
}

// Adds, removals and renames of containers, one request at a time, until
// a reply is missing (the server was killed) or nLimit steps; *pnDone
// counts the answered ones.
void Churn(uint16_t nPort, int nLimit, std::atomic<int>* pnDone) {
  itest::Client c(nPort);
  if (c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) return;
  // The kill ends the connection without a reply.
  c.MayEnd();
  for (int i = 0; i < nLimit; ++i) {
    vtest::Vol v("CUST", "BOX", "");
    v.x.key = Tape("K%05d", i, "BOX");
    v.Rest("LIB", 1);
    if (!c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))) return;
    ++*pnDone;
    if (i % 3 == 1) {
      const KADUVOLSKey k = Tape("K%05d", i - 1, "BOX");
      if (!c.Send(KADU10_SRVREQ_REGISTERCONTAINER, &k, sizeof(k), 1)) return;
    } else if (i % 3 == 2) {
      const KADUVOLSKey aRename[2] = {Tape("K%05d", i - 1, "BOX"), Tape("R%05d", i - 1, "BOX")};
      if (!c.Send(KADU10_SRVREQ_RENAMEVOLUME, aRename, sizeof(aRename))) return;
    }
    ++*pnDone;
  }
}

TEST_F(GrownHome, TheRegistryIndexIsFilledOnceAndStaysTheRegistrysThroughAKill) {
  ASSERT_NO_FATAL_FAILURE(WriteOldRegistry(oHome_.Home()));
  ASSERT_FALSE(std::filesystem::exists(oHome_.Home() + "/" + kIndex));
  // A home that held data and lacks the index file is not refused: its
  // first start fills the index from the registry.
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  EXPECT_NE(p_->Err().find("Rebuilt the index KADU10.container-key: 2701 entries"), std::string::npos) << p_->Err();
  {
    auto pAdmin = Admin();
    ASSERT_EQ(AddCustomer(*pAdmin, "CUST"), 0);
    ASSERT_EQ(AddMedia(*pAdmin, "CUST", "LTO"), 0);
    ASSERT_EQ(AddMedia(*pAdmin, "CUST", "BOX", [](KADUMEDIA* r) { r->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
    ASSERT_EQ(AddRepository(*pAdmin, "CUST", "LTO", "LIB", 100), 0);
    ASSERT_EQ(AddRepository(*pAdmin, "CUST", "BOX", "LIB", 100), 0);
    // A volume whose key is registered takes its number: the lower of two,
    // none of a removed registration, the last one as the first.
    struct Case {
      int nTape;
      uint32_t nNumber;
    };
    for (const Case& c : {Case{7, 8}, Case{13, 0}, Case{2999, 3000}, Case{0, 1}, Case{5000, 0}}) {
      vtest::Vol v("CUST", "LTO", "");
      v.x.key = Tape("T%05d", c.nTape);
      v.Rest("LIB", 1);
      ASSERT_EQ(RC(pAdmin->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << c.nTape;
      const KADUVOLS r = Get(*pAdmin, v.x.key);
      EXPECT_EQ(le32toh(r.containerno), c.nNumber) << c.nTape;
      EXPECT_EQ((vtest::FlagsOf(r) & KADUVOLFLAGS_ISCONTAINER) != 0, c.nNumber != 0) << c.nTape;
    }
  }
  // Containers added, removed and renamed while the server is killed.
  std::atomic<int> nDone{0};
  std::thread oChurn(Churn, nPort_, 400, &nDone);
  const auto tEnd = itest::Clock::now() + std::chrono::seconds(60);
  while (nDone < 150 && itest::Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(p_->PID(), SIGKILL);
  oChurn.join();
  ASSERT_TRUE(p_->Wait());
  EXPECT_GE(nDone.load(), 150);
  p_.reset();
  // Recovered, the index holds the registry's entries and no others.
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  (void)Stop();
  const auto aIndex = AsSet(RowPairs(KADU10DB_ROW_CONTAINERKEY));
  EXPECT_EQ(aIndex, IndexOf(RowPairs(KADU10DB_ROW_CONTAINER)));
  EXPECT_GT(aIndex.size(), 2701u);
  EXPECT_EQ(itest::VerifyFile(oHome_.Home(), kIndex, false), "");
  // Built from scratch, it is the same.
  {
    Home o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_EQ(o.env()->dbremove(o.env(), nullptr, kIndex, nullptr, DB_AUTO_COMMIT), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  const std::string sErr = Stop();
  EXPECT_NE(sErr.find("Rebuilt the index KADU10.container-key: " + std::to_string(aIndex.size()) + " entries"),
            std::string::npos)
      << sErr;
  EXPECT_EQ(AsSet(RowPairs(KADU10DB_ROW_CONTAINERKEY)), aIndex);
}

// --- indexes of the older form ----------------------------------------------

constexpr int kInSlot = 2000;
constexpr uint32_t kMessages = 1200;
constexpr uint32_t kSlot = 7;

struct SlotsArg {
  uint32_t zone, first, last;
};

std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The serials LISTZONESLOTS gives for LIB's slot 7, in its order; false
// unless each item's count runs 1, 2, ...
bool ListSlot(itest::Client& c, std::vector<std::string>* paSerials) {
  const SlotsArg o{1, 1, 20};
  ReplyPtr p = c.Send(KADU10_SRVREQ_LISTZONESLOTS, &o, sizeof(o));
  EXPECT_EQ(RC(p), 0);
  if (RC(p) != 0) return false;
  std::vector<KADUZONESLOTITEM> a(p->var.length / sizeof(KADUZONESLOTITEM));
  if (!a.empty()) std::memcpy(a.data(), p->var.address, a.size() * sizeof(KADUZONESLOTITEM));
  bool bCounted = true;
  for (const KADUZONESLOTITEM& e : a) {
    if (Text(e.repositoryID, 4) != "LIB" || le32toh(e.slot) != kSlot) continue;
    paSerials->push_back(Text(e.volumeID, 10));
    bCounted = bCounted && le16toh(e.count) == paSerials->size();
  }
  return bCounted;
}

// The message count of a user's logon.
int MessageCount(uint16_t nPort, const char* psUserID, const char* psPassword) {
  itest::Client c(nPort);
  KADULOGONSTAT o{};
  if (c.Logon(itest::LogonRequest(psUserID, psPassword), &o) != 0) return -1;
  return o.messagecount;
}

QEL_DATE DaysFromNow(int nDays) {
  QEL_DATE o{};
  QELTime2Date(&o, time(nullptr) + nDays * 86400);
  o.nWord = htole32(o.nWord);
  return o;
}

// What a walk of every response counts for the user: answer 0, its
// message there and live.
int Waiting(const std::vector<std::pair<std::string, std::string>>& aResponses,
            const std::vector<std::pair<std::string, std::string>>& aMessages, const char* psUserID) {
  std::set<uint32_t> aLive;
  for (const auto& [sKey, sData] : aMessages) {
    db_recno_t n = 0;
    std::memcpy(&n, sKey.data(), sizeof(n));
    KADUMESSAGE oMessage{};
    std::memcpy(&oMessage, sData.data(), std::min(sData.size(), sizeof(oMessage)));
    if (KADU10Message_IsLive(oMessage.expiry, time(nullptr))) aLive.insert(n);
  }
  char sUser[16] = {};
  std::memcpy(sUser, psUserID, strnlen(psUserID, sizeof(sUser)));
  int nCount = 0;
  for (const auto& [sKey, sData] : aResponses) {
    KADUMESSAGERESPONSEKEY k{};
    KADUMESSAGERESPONSE r{};
    std::memcpy(&k, sKey.data(), sizeof(k));
    std::memcpy(&r, sData.data(), sizeof(r));
    if (std::memcmp(k.userid, sUser, sizeof(sUser)) == 0 && r.answer == 0 && aLive.count(letoh32(k.number)) != 0)
      ++nCount;
  }
  return nCount % 256;
}

// kMessages messages, every hundredth (and the 600th) expired; anna owes a response to each,
// answered but for every 120th; ann owes three and answered a fourth.
void WriteMessages(const std::string& sHome, std::vector<std::pair<std::string, std::string>>* paOldIndex) {
  Home o(sHome);
  ASSERT_TRUE(o.Open());
  DB* pMessages = o.Row(KADU10DB_ROW_MESSAGE);
  DB* pResponses = o.Row(KADU10DB_ROW_MESSAGERESPONSE);
  ASSERT_TRUE(pMessages != nullptr && pResponses != nullptr);
  DB_ENV* pEnv = o.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  auto Respond = [&](uint32_t nMessage, const char* psUserID, uint32_t nAnswer) {
    KADUMESSAGERESPONSEKEY k{};
    k.number = htole32(nMessage);
    std::memcpy(k.userid, psUserID, strlen(psUserID));
    KADUMESSAGERESPONSE r{};
    r.answer = htole32(nAnswer);
    DBT dk{}, dd{};
    dk.data = &k;
    dk.size = sizeof(k);
    dd.data = &r;
    dd.size = sizeof(r);
    ASSERT_EQ(pResponses->put(pResponses, pTxn, &dk, &dd, 0), 0);
    paOldIndex->emplace_back(std::string(k.userid, sizeof(k.userid)), Bytes(k));
  };
  for (uint32_t m = 1; m <= kMessages; ++m) {
    auto pMessage = std::make_unique<KADUMESSAGE>();
    std::memset(pMessage.get(), 0, sizeof(KADUMESSAGE));
    pMessage->expiry = DaysFromNow(m % 100 == 5 || m == 600 ? -3 : 30);
    db_recno_t n = 0;
    DBT dk{}, dd{};
    dk.data = &n;
    dk.ulen = sizeof(n);
    dk.flags = DB_DBT_USERMEM;
    dd.data = pMessage.get();
    dd.size = sizeof(KADUMESSAGE);
    ASSERT_EQ(pMessages->put(pMessages, pTxn, &dk, &dd, DB_APPEND), 0);
    ASSERT_EQ(n, m);
  }
  // Answers come in no order: the duplicates under anna are not in message order.
  for (uint32_t n = 0; n < kMessages; ++n) {
    const uint32_t m = 1 + static_cast<uint32_t>((n * 7919ull) % kMessages);
    ASSERT_NO_FATAL_FAILURE(Respond(m, "anna", m % 120 == 0 ? 0 : 2));
  }
  for (uint32_t m : {4u, 1u, 2u, 3u}) ASSERT_NO_FATAL_FAILURE(Respond(m, "ann", m == 4 ? 1 : 0));
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
}

TEST_F(GrownHome, IndexesOfTheOlderFormAreConvertedOnceWithTheirListingsAndCounts) {
  {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser("anna", itest::User(), "annapw"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("ann", itest::User(), "annpw"));
  }
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  {
    auto pAdmin = Admin();
    ASSERT_EQ(AddCustomer(*pAdmin, "CUST"), 0);
    ASSERT_EQ(AddMedia(*pAdmin, "CUST", "LTO"), 0);
    KADUZONEEx oZone{};
    oZone.rec.firstslot = 1;
    oZone.rec.lastslot = 100;
    std::memcpy(oZone.rec.name, "WALL", 4);
    ASSERT_EQ(RC(pAdmin->Send(KADU10_SRVREQ_PUTZONE, &oZone, sizeof(oZone))), 0);
    ASSERT_EQ(AddRepository(*pAdmin, "CUST", "LTO", "LIB", 100), 0);
  }
  (void)Stop();

  // Volumes arriving in no order, most of them into one slot; the slot
  // index of the older form holds them in that order.
  std::vector<std::pair<std::string, std::string>> aOldSlots, aOldUsers;
  std::vector<std::string> aInSlot;
  {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    for (int n = 0; n < kInSlot + 50; ++n) {
      const int i = static_cast<int>((n * 7919L) % (kInSlot + 50));
      char s[16];
      std::snprintf(s, sizeof(s), "S%05d", i);
      const uint32_t nSlot = i < kInSlot ? kSlot : 8 + static_cast<uint32_t>(i % 10);
      vtest::Vol o("CUST", "LTO", s);
      o.Rest("LIB", nSlot);
      ASSERT_EQ(v.Put(o.x.key, o.x.data), 0) << s;
      KADU10VOLUME_SLOTKEY oSlot{};
      std::memcpy(oSlot.customerID, "CUST", 4);
      std::memcpy(oSlot.mediaID, "LTO", 3);
      std::memcpy(oSlot.repositoryID, "LIB", 3);
      oSlot.slot = htole32(nSlot);
      aOldSlots.emplace_back(Bytes(oSlot), Bytes(o.x.key));
      if (nSlot == kSlot) aInSlot.push_back(s);
    }
  }
  ASSERT_NO_FATAL_FAILURE(WriteMessages(oHome_.Home(), &aOldUsers));
  int nAnna = 0, nAnn = 0;
  {
    Home o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_TRUE(o.OldForm(KADU10DB_ROW_VOLUMESLOT, aOldSlots));
    ASSERT_TRUE(o.OldForm(KADU10DB_ROW_MESSAGEUSER, aOldUsers));
    const auto aResponses = Home::Pairs(o.Row(KADU10DB_ROW_MESSAGERESPONSE));
    const auto aMessages = Home::Pairs(o.Row(KADU10DB_ROW_MESSAGE));
    nAnna = Waiting(aResponses, aMessages, "anna");
    nAnn = Waiting(aResponses, aMessages, "ann");
  }
  ASSERT_EQ(nAnna, 9) << "ten waiting, one of them on an expired message";
  ASSERT_EQ(nAnn, 3);
  // The slot's volumes as the Part lists them: those under the slot; the
  // order within a slot was the older index's arrival order, and is now the
  // volumes' own key order, which a rebuild of the older index gave too.
  std::sort(aInSlot.begin(), aInSlot.end());

  for (const bool bConverts : {true, false}) {
    SCOPED_TRACE(bConverts ? "converting start" : "start after");
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    for (const char* psIndex : {"KADU10.volume-repository-slot", "KADU10.message-response-user"})
      EXPECT_EQ(
          p_->Err().find(std::string("Converting the index ") + psIndex + " to its present form") != std::string::npos,
          bConverts)
          << p_->Err();
    EXPECT_EQ(MessageCount(nPort_, "anna", "annapw"), nAnna);
    EXPECT_EQ(MessageCount(nPort_, "ann", "annpw"), nAnn);
    {
      auto pAdmin = Admin();
      std::vector<std::string> aListed;
      EXPECT_TRUE(ListSlot(*pAdmin, &aListed)) << "the running count of the slot's items";
      EXPECT_TRUE(aListed == aInSlot) << aListed.size() << " listed";
    }
    (void)Stop();
    for (const char* psIndex : {"KADU10.volume-repository-slot", "KADU10.message-response-user"})
      EXPECT_EQ(itest::VerifyFile(oHome_.Home(), psIndex, false), "");
  }
}

}  // namespace

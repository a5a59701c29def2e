/*
 * Answers the requests about the server itself: ping, its identity, the open logons, journal
 * notes, password resets, disconnects and the IP connection log record of one address. Every
 * handler but Ping validates the request first, reads its argument with KADU10RequestArgument and
 * answers either with KADU10Answer or by filling a reply area. Shared state is reached through the
 * core: the thread table under its own lock, the user, password and journal controls, and the IP
 * log database. During a reset, the new password's text and digest are held only in buffers that
 * are wiped before the handler returns.
 */
#include "session/KADU10ServerRequests.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUServerInfo.h"
#include "kadu10/KADUUser.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10Session.h"
#include "session/KADU10Thread.h"
#include "session/KADU10Validate.h"

namespace {

// A non-administrator may write category 100 or above; category 99 from one is refused with
// AUTH_FAILED.
inline constexpr uint32_t kAdministratorCategories = 100;  // notes below this are the administrators'

// Copies the session's raw user bytes into a KADUUSER; the static_assert stops the build if the
// two sizes ever differ.
KADUUSER SessionUser(const KADU10SESSION* pSession) {
  KADUUSER o;
  static_assert(sizeof(o) == sizeof(pSession->aUser));
  std::memcpy(&o, pSession->aUser, sizeof(o));
  return o;
}

// Relaxed atomic reads of counters that other threads update while this one reads them; they give
// no ordering with any other field.
uint32_t Load(const uint32_t& n) { return __atomic_load_n(&n, __ATOMIC_RELAXED); }
time_t Load(const time_t& t) { return __atomic_load_n(&t, __ATOMIC_RELAXED); }

// Copied under the session table's lock: the slot cannot be freed or handed
// out meanwhile. Only this slot's own fields are read.
KADULOGONITEM LogonItem(const KADU10THREAD_SLOT& oSlot, time_t tNow) {
  // Zeroed first, so any field not filled below goes out as zero bytes.
  KADULOGONITEM o{};
  const KADU10SESSION& s = oSlot.oSession;
  const QELTCPSERVER_CLIENT& c = oSlot.oConnection;
  KADUUSER oUser;
  std::memcpy(&oUser, s.aUser, sizeof(oUser));
  o.slot = htole16(static_cast<uint16_t>(oSlot.nIndex));
  std::memcpy(o.userid, s.oLogon.userid, sizeof(o.userid));
  std::memcpy(o.username, oUser.name, sizeof(o.username));
  std::memcpy(o.email, oUser.email, sizeof(o.email));
  // Only the low byte of the little-endian product ID fits the one-byte field.
  o.product = static_cast<uint8_t>(letoh16(s.oLogon.program.productID) & 0xFF);
  // Address and port are copied as the socket address holds them, in network byte order, with no
  // conversion.
  o.ip = c.oAddr.sin_addr.s_addr;
  o.port = c.oAddr.sin_port;
  std::memcpy(o.country, c.sCountryCode, sizeof(o.country));
  o.requests = htole32(Load(c.oStats.nQCount));
  o.sent = htole32(Load(c.oStats.nSCount));
  o.received = htole32(Load(c.oStats.nRCount));
  // Seconds since the connection's last activity; with now 1000 and last 940 the item says 60.
  o.idle = static_cast<int32_t>(htole32(static_cast<uint32_t>(tNow - Load(c.oStats.tLastTime))));
  o.connected = htole32(static_cast<uint32_t>(c.oStats.tConnect));
  o.pid = static_cast<int32_t>(htole32(static_cast<uint32_t>(oSlot.nPID)));
  o.os = htole16(__atomic_load_n(&oSlot.nClientOS, __ATOMIC_RELAXED));
  o.sequence = htole32(c.nSequence);
  return o;
}

// The new password's digest from a bounded copy of its text; every copy of
// the text is wiped, the request's own included.
bool NewDigest(KADURESETPASSWORD& oArg, QELTCP_REQUEST* pRequest, uint8_t (&aDigest)[KADU_PASSWORD_DIGEST_SIZE]) {
  // One byte longer than the field and zeroed, so a password that fills all of the field still
  // ends in a NUL when hashed.
  std::array<char, sizeof(oArg.newpassword) + 1> sText{};
  std::memcpy(sText.data(), oArg.newpassword, sizeof(oArg.newpassword));
  // Into the caller's buffer, which it wipes: the per-thread digest buffer
  // would keep a digest that alone logs on.
  const bool bMade = KADUEncryptPasswordTo(sText.data(), aDigest);
  // Both the local copy and the argument's copy are wiped whether or not the digest was made.
  explicit_bzero(sText.data(), sText.size());
  explicit_bzero(oArg.newpassword, sizeof(oArg.newpassword));
  // The request buffer holds the text too: wipes from the field's offset, but only as many bytes
  // as the request actually carries, and none when it ends before the field.
  auto* p = static_cast<uint8_t*>(pRequest->var.address);
  const size_t nOffset = offsetof(KADURESETPASSWORD, newpassword);
  if (p != nullptr && pRequest->var.length > nOffset)
    explicit_bzero(p + nOffset, std::min<size_t>(pRequest->var.length - nOffset, sizeof(oArg.newpassword)));
  return bMade;
}

}  // namespace

// Needs no validation or logon; the reply has no items.
void Ping(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* pSession) {
  pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "Ping");
}

void IDServer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUSERVERID), KADU10_SRVREP_OK, "IDServer");
  if (pReply == nullptr) return;
  KADUSERVERID o{};
  const KADUUSER oUser = SessionUser(pSession);
  std::memcpy(o.userid, pSession->oLogon.userid, sizeof(o.userid));
  std::memcpy(o.username, oUser.name, sizeof(o.username));
  std::memcpy(o.email, oUser.email, sizeof(o.email));
  // The server's clock and start time, narrowed to 32 bits.
  o.localtime = htole32(static_cast<uint32_t>(time(nullptr)));
  o.starttime = htole32(static_cast<uint32_t>(pCore->oStats.tStart));
  if (pCore->psCompile != nullptr)
    std::memcpy(o.version, pCore->psCompile, strnlen(pCore->psCompile, sizeof(o.version)));
  o.pid = static_cast<int32_t>(htole32(static_cast<uint32_t>(pCore->nPID)));
  o.serverID = htole32(pCore->nServerID);
  o.reserved = static_cast<int32_t>(htole32(static_cast<uint32_t>(INT32_MAX)));
  std::memcpy(o.admin, pCore->oUser.sBrindlecotEmail, sizeof(o.admin));
  // Counts of the caller's own connection, read without atomics or a lock.
  const QELTCP_STATS& oStats = pSession->pConnection->oConnection.oStats;
  o.Qcount = htole32(oStats.nQCount);
  o.Scount = htole32(oStats.nSCount);
  o.Rcount = htole32(oStats.nRCount);
  o.SZcount = htole32(oStats.nSZCount);
  o.RZcount = htole32(oStats.nRZCount);
  std::memcpy(pReply->var.address, &o, sizeof(o));
}

void ListLogons(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  // Sized for one item per thread slot, so a full table normally needs no growth.
  if (QELArray_Init(&oArray, sizeof(KADULOGONITEM), KADU10THREAD_SLOTS, 10, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListLogons");
  const time_t tNow = time(nullptr);
  bool bComplete = true;
  {
    KADU10THREAD_CONTROL* pTable = &pCore->oThread;
    // The table lock is held for the whole walk; the reply is sent only after the guard is
    // released at the end of the block.
    QELLockGuard oGuard(&pTable->oLock);
    for (const KADU10THREAD_SLOT& oSlot : KADU10ThreadControl_SlotsSeen(pTable)) {
      // A slot handed out but not yet given its connection is no session yet.
      if ((__atomic_load_n(&oSlot.nSlotFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_SLOT_LIVE) == 0) continue;
      const KADULOGONITEM oItem = LogonItem(oSlot, tNow);
      // On a failed append the walk stops, and the error is answered after the lock has been
      // released.
      if (oArray.append(&oArray, &oItem, "ListLogons", __LINE__) != 1) {
        bComplete = false;
        break;
      }
    }
  }
  if (!bComplete) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListLogons");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListLogons", 1);
}

void JournalNote(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUJOURNALNOTE oArg = KADU10RequestArgument<KADUJOURNALNOTE>(pRequest);
  if (!KADU10Session_IsAdministrator(pSession) && letoh32(oArg.category) < kAdministratorCategories)
    return KADU10Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "JournalNote");
  KADU10STATNOTE oNote{};
  // Without a connection, the note's session field stays zero.
  if (pSession->pConnection != nullptr) SetSessionID(pSession->pConnection, &oNote.session);
  oNote.key = oArg.key;
  oNote.category = oArg.category;
  oNote.quantity = oArg.quantity;
  std::memcpy(oNote.note, oArg.note, sizeof(oNote.note));
  // The note is the client's business: a journal that fails does not change the answer.
  pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_NOTE, &oNote, nullptr);
  KADU10Answer(pSession, KADU10_SRVREP_OK, "JournalNote");
}

void ResetPassword(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADURESETPASSWORD oArg = KADU10RequestArgument<KADURESETPASSWORD>(pRequest);
  uint8_t aDigest[KADU_PASSWORD_DIGEST_SIZE] = {};
  const bool bDigest = NewDigest(oArg, pRequest, aDigest);
  // An empty user ID means the caller's own password; any other value names the user to reset.
  const bool bOther = oArg.userid[0] != '\0';
  char sUserID[sizeof(oArg.userid)];
  std::memcpy(sUserID, bOther ? oArg.userid : pSession->oLogon.userid, sizeof(sUserID));
  // A digest that could not be made answers INTERNALERROR and skips the checks below.
  uint32_t nCode = bDigest ? KADU10_SRVREP_OK : KADU10_SRVREP_INTERNALERROR;
  KADU10USER_CONTROL* pUser = &pCore->oUser;
  // Resetting someone else's password needs the user control's consent, given the caller's
  // privilege.
  if (nCode == KADU10_SRVREP_OK && bOther &&
      !pUser->isuseroktoupdateuser(pUser, pSession->oLogon.userid, sUserID,
                                   KADU10Session_IsPrivileged(pSession) ? 1 : 0))
    nCode = KADU10_SRVREP_AUTH_FAILED;
  // When a read-only database refuses the write, the handler returns at once, with no answer of
  // its own, after wiping the digest.
  if (nCode == KADU10_SRVREP_OK &&
      KADU10DBRefuseReadOnly(pCore->oPassword.pPassword, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "ResetPassword")) {
    explicit_bzero(aDigest, sizeof(aDigest));
    return;
  }
  if (nCode == KADU10_SRVREP_OK) {
    KADU10PASSWORD_CONTROL* pPassword = &pCore->oPassword;
    // For a user's own password the old digest from the request is passed on for the reset to
    // check; bOther tells it which case applies.
    nCode = pPassword->reset(pPassword, pCore, pSession, sUserID, aDigest, oArg.olddigest, bOther ? 1 : 0);
  }
  // Reached on every path but the read-only refusal, which wipes the digest itself above.
  explicit_bzero(aDigest, sizeof(aDigest));
  KADU10Answer(pSession, nCode, "ResetPassword");
}

void DisconnectClient(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUDISCONNECT oArg = KADU10RequestArgument<KADUDISCONNECT>(pRequest);
  // The disconnect's result is not looked at: the answer is OK even when no session matched the
  // slot and sequence.
  pCore->oThread.disconnect(&pCore->oThread, letoh32(oArg.slot), letoh32(oArg.sequence));
  KADU10Answer(pSession, KADU10_SRVREP_OK, "DisconnectClient");
}

void GetIPDetails(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  struct AddressArg {
    uint32_t nAddress;  // network byte order, as the log's key
  };
  // The address stays in network byte order, which is both the log's key and the form of the
  // session's own address compared below.
  uint32_t nAddress = KADU10RequestArgument<AddressArg>(pRequest).nAddress;
  // The log tells where everyone connects from: only administrators see
  // addresses other than their own.
  if (!KADU10Session_IsAdministrator(pSession) && nAddress != pSession->nAddress)
    return KADU10Answer(pSession, KADU10_SRVREP_SECURITY_VIOLATION, "GetIPDetails");
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_IPCONNECT;
  oOp.pKey = &nAddress;
  // The lookup and its answer are left to KADU10DBGet, with the IP connection row and this address
  // as the key.
  KADU10DBGet(pCore->oThread.pIPLog, &oOp);
}

// The set-up of a bench that calls handlers in-process: a temporary home
// with the server's core block over it, a logged-on session whose replies
// are kept, requests, volume keys, filling in batches and a bare cursor walk
// to set the handlers beside.
#pragma once

#include <db.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "process/KADU10Registrations.h"

namespace benchcore {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point tFrom) {
  return std::chrono::duration<double>(Clock::now() - tFrom).count();
}

// The last reply area a handler asked for, with its payload.
struct Reply {
  KADU10REP oHead{};
  std::vector<uint8_t> aPayload;
};
inline Reply g_oReply;

inline KADU10REP* GetReplyArea(KADU10SESSION*, uint32_t nCount, uint32_t nSize, uint32_t nRC, const char*) {
  g_oReply.oHead = KADU10REP{};
  g_oReply.aPayload.assign(static_cast<size_t>(nCount) * nSize, 0);
  g_oReply.oHead.rc = static_cast<uint8_t>(nRC);
  g_oReply.oHead.itemcount = nCount;
  g_oReply.oHead.var.address = g_oReply.aPayload.data();
  return &g_oReply.oHead;
}

inline KADU10REP* GetReplyArea2(KADU10SESSION* s, QELARRAY_CONTROL* pArray, uint32_t nRC, const char* psCaller,
                                int bRelease) {
  const uint32_t nCount = pArray->oAttr.nUsed;
  const uint32_t nSize = pArray->oAttr.nItemSize;
  KADU10REP* p = GetReplyArea(s, nCount, nSize, nRC, psCaller);
  if (nCount > 0) memcpy(g_oReply.aPayload.data(), pArray->pArray, static_cast<size_t>(nCount) * nSize);
  if (bRelease) pArray->term(pArray);
  return p;
}

// A fresh home "kadu10-<name>-bench" in the temporary folder, with a 256 MiB
// cache and commits that do not wait for the disk, and the core block over
// it with the environment open.
struct Home {
  std::string sPath;
  std::unique_ptr<KADU10CORE_CONTROL> pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
};

// False when the environment does not open.
inline bool OpenHome(Home& o, const char* psName) {
  o.sPath = (std::filesystem::temp_directory_path() / ("kadu10-" + std::string(psName) + "-bench")).string();
  std::filesystem::remove_all(o.sPath);
  std::filesystem::create_directories(o.sPath);
  std::ofstream(o.sPath + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                        << "set_flags db_txn_write_nosync\n";
  memset(o.c, 0, sizeof(*o.c));
  o.c->psHome = strdup(o.sPath.c_str());
  o.c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  return KADU10DBControl_Init(&o.c->oDB, o.c) == 1 && KADU10HomeFiles_Check(&o.c->oDB) == 1;
}

// Every handler registered, once the bench's areas are set up.
inline void RegisterHandlers(Home& o) {
  KADU10ProcedureControl_Init(&o.c->oProcedure, o.c);
  KADU10RegisterHandlers(&o.c->oProcedure);
}

// After the bench's areas have ended: the handlers, the environment and the home.
inline void CloseHome(Home& o) {
  o.c->oProcedure.term(&o.c->oProcedure);
  KADU10DBControl_Term(&o.c->oDB);
  free(o.c->psHome);
  std::filesystem::remove_all(o.sPath);
}

// A logged-on session with rights nAccess to customer ACME; its replies go
// to the reply procedures given.
struct Session {
  std::unique_ptr<KADU10SESSION> pSession = std::make_unique<KADU10SESSION>();
  KADUACCESSENTRY oAccess{};
};

inline KADU10SESSION* LogOn(Session& o, uint8_t nAccess, KADU10GETREPLYAREA getreplyarea = GetReplyArea,
                            KADU10GETREPLYAREA2 getreplyarea2 = GetReplyArea2) {
  KADU10SESSION* s = o.pSession.get();
  memset(s, 0, sizeof(KADU10SESSION));
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  o.oAccess = KADUACCESSENTRY{{'A', 'C', 'M', 'E'}, nAccess};
  s->pAccess = &o.oAccess;
  s->nAccessCount = 1;
  s->getreplyarea = getreplyarea;
  s->getreplyarea2 = getreplyarea2;
  return s;
}

inline QELTCP_REQUEST Request(uint8_t nFunction, void* pArgument, uint32_t nLength) {
  QELTCP_REQUEST o{};
  o.function = nFunction;
  o.var.address = pArgument;
  o.var.length = nLength;
  return o;
}

// Volume i of customer ACME and media type LTO: the serial of psFormat,
// filling the field with no room for a NUL where it is that long.
inline KADUVOLSKey Volume(uint32_t i, const char* psFormat = "%06u") {
  KADUVOLSKey k{};
  memcpy(k.customerID, "ACME", 4);
  memcpy(k.mediaID, "LTO", 3);
  char sSerial[16];
  const int n = snprintf(sSerial, sizeof(sSerial), psFormat, i);
  memcpy(k.volumeID, sSerial, std::min<size_t>(static_cast<size_t>(n), sizeof(k.volumeID)));
  return k;
}

// One record: false, with a line on standard error, when it cannot be put.
inline bool Put(DB* pDB, DB_TXN* pTxn, const void* pKey, uint32_t nKey, const void* pData, uint32_t nData) {
  DBT dk = {}, dd = {};
  dk.data = const_cast<void*>(pKey);
  dk.size = nKey;
  dd.data = const_cast<void*>(pData);
  dd.size = nData;
  if (int n = pDB->put(pDB, pTxn, &dk, &dd, 0); n != 0) {
    std::fprintf(stderr, "put: %s\n", db_strerror(n));
    return false;
  }
  return true;
}

// put(pTxn, i) for every i below nCount, nBatch to a transaction; a failed
// put aborts its transaction and ends the fill.
template <typename PutProc>
bool FillInBatches(DB_ENV* pEnv, uint32_t nCount, uint32_t nBatch, PutProc put) {
  for (uint32_t nFirst = 0; nFirst < nCount; nFirst += nBatch) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nCount && i < nFirst + nBatch; ++i) {
      if (!put(pTxn, i)) {
        pTxn->abort(pTxn);
        return false;
      }
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

// Every record of pDB read one at a time into a key and a record of the
// given types, nothing kept: the floor a handler's walk is set beside.
template <typename Key, typename Record>
uint32_t CursorWalk(DB* pDB) {
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, 0);
  Key k{};
  Record r{};
  uint32_t n = 0;
  for (int nStep = DB_FIRST;; nStep = DB_NEXT) {
    DBT dk = {}, dd = {};
    dk.data = &k;
    dk.ulen = sizeof(k);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &r;
    dd.ulen = sizeof(r);
    dd.flags = DB_DBT_USERMEM;
    if (pCursor->get(pCursor, &dk, &dd, nStep) != 0) break;
    ++n;
  }
  pCursor->close(pCursor);
  return n;
}

}  // namespace benchcore

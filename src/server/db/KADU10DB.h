// The database area: the Berkeley DB environment in the database home, its
// time-stamped error and message channels, the heartbeat, and the table of
// every database the server keeps. Areas open their databases by table row.
#pragma once

#include <db.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELLock.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROWS = 70;
inline constexpr const char* KADU10DB_DEFAULT_HOME = "/var/velmorand/db";
inline constexpr size_t KADU10DB_HOME_MAX = 255;       // longest home accepted
inline constexpr size_t KADU10DB_PATH_MAX = 4096;      // longest channel file path accepted
inline constexpr uint32_t KADU10DB_RETRY_LIMIT = 100;  // calls per operation under the retry rule

// Rows that the core areas name.
enum KADU10DB_ROW : uint32_t {
  KADU10DB_ROW_IPCONNECT = 0,
  KADU10DB_ROW_HEARTBEAT = 1,
  KADU10DB_ROW_JOURNAL = 7,
  KADU10DB_ROW_OPTIONS = 10,
  KADU10DB_ROW_EMAILSPOOL = 11,
};

// Bits of KADU10DB_CONTROL::nFlags.
inline constexpr uint8_t KADU10DB_FLAG_READY = 1;
inline constexpr uint8_t KADU10DB_FLAG_READONLY = 2;
inline constexpr uint8_t KADU10DB_FLAG_REPSTARTED = 4;      // replication start-up done
inline constexpr uint8_t KADU10DB_FLAG_HOMELOCKED = 8;      // nHomeLockFD holds the home's lock
inline constexpr uint8_t KADU10DB_FLAG_PANIC = 16;          // Berkeley DB reported a panic: no more writes
inline constexpr uint8_t KADU10DB_FLAG_REPJOINFAILED = 32;  // a client could not synchronise with its master
// A sync or a log flush failed: the server stops for recovery
// (KADU10DBWriteRight.h).
inline constexpr uint8_t KADU10DB_FLAG_LOGLOST = 64;

// A replication client opens every database read-only. Its writes are
// refused before they are tried, with the error Berkeley DB itself gives a
// write on a read-only handle, and its reads take no write locks.
inline constexpr int KADU10DB_READONLY_ERROR = EACCES;

// Key validator: sees the key from the row's validator start; a NUL ends it early.
using KADU10DB_KEYVALIDATOR = int (*)(const char* psKey, uint32_t nLength);
using KADU10DB_COMPARE = int (*)(DB* pDB, const DBT* pA, const DBT* pB);

// One row of the database table. Reply codes are KADU10_SRVREP values.
struct KADU10DB_ATTRIBUTE {
  uint32_t nMethod;        // DBTYPE: 1 B-tree, 2 hash, 3 record number, 4 queue
  uint32_t nKeyLength;     // bytes
  uint32_t nRecordLength;  // bytes; 0 where the area handles variable data itself
  const char* psName;      // file "KADU10.<name>" in the home; NULL on a reserved row
  const char* psDescription;
  uint32_t nSetFlags;       // DB_DUP or DB_DUPSORT
  uint32_t nCachePriority;  // DB_CACHE_PRIORITY
  KADU10DB_KEYVALIDATOR pValidator;
  uint32_t nValidatorStart;
  int32_t nNotFound;
  int32_t nExists;
  DB* pDB;                       // filled by KADU10DBControl_Open
  uint32_t nPageSize;            // 0 = Berkeley DB's default
  KADU10DB_COMPARE pBtCompare;   // stored by the area before its open
  KADU10DB_COMPARE pDupCompare;  // stored by the area before its open
  uint32_t nSecondary;           // 1 on a secondary index
};

extern KADU10DB_ATTRIBUTE KADU10DBControl_DBTable[KADU10DB_ROWS];

// A slot of the table of unflushed commits by key: the highest commit
// position of the keys that hash to it, and commits under way that wrote
// one of them and whose position is not in nMark yet.
struct KADU10DB_KEYMARK {
  uint64_t nMark;
  uint32_t nUnderWay;
  uint32_t nSpare;
};
inline constexpr uint32_t KADU10DB_KEYMARKS = 4096;  // a power of two

// Work under way that may wait on a lock (KADU10DBWork_Begin), counted over
// several counters so that the threads do not all write one cache line; a
// thread always uses the same one.
inline constexpr uint32_t KADU10DB_WORK_COUNTS = 16;
struct alignas(64) KADU10DB_WORK_COUNT {
  uint32_t n;
};

// Pause before retry nAttempt (1..99) of the retry rule.
using KADU10DB_PAUSE = void (*)(KADU10DB_CONTROL* p, uint32_t nAttempt);

struct KADU10DB_CONTROL {
  DB_ENV* pEnv;
  FILE* pErrFile;  // the "$DB_Err" channel
  FILE* pMsgFile;  // the "$DB_Msg" channel
  DB* pHeartbeat;  // row 1
  uint8_t nFlags;
  uint32_t nAssociateFlags;  // DB_CREATE when writable: every associate passes it
  KADU10DB_ATTRIBUTE* pTable;
  uint32_t nRows;
  int32_t nRecoveryReported;  // last recovery percentage written, -1 for none
  int32_t nHomeLockFD;        // the home's lock, held from Init to Term
  DB* (*open)(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow);
  int (*term)(KADU10DB_CONTROL* p);
  int (*heartbeat)(KADU10DB_CONTROL* p);
  // The retry pause (random 100-999 ms, 5 s more before the 50th); tests
  // install a shorter one after Init.
  KADU10DB_PAUSE pause;
  // The environment's lock detector (KADU10DBDetector_Start), from the
  // open to the close.
  pthread_t tDetector;
  uint8_t bDetector;
  uint8_t bStopDetector;
  // Where the detector sleeps while no work is under way: the lock and
  // condition work's begin wakes it with, and whether it sleeps there now.
  QELLOCK_CONTROL oDetectorWake;
  pthread_cond_t oDetectorCond;
  uint32_t bDetectorAsleep;
  KADU10DB_WORK_COUNT aWork[KADU10DB_WORK_COUNTS];
  // What replies may show (KADU10DBCommit), as log positions (file << 32 |
  // offset), read and written atomically: the highest commit left to a
  // reply's flush, the highest known on disk, and commits under way whose
  // position is not in the mark yet. A line of their own: every commit
  // writes them, every request reads the members above.
  alignas(64) uint64_t nCommitMark;
  uint64_t nFlushedMark;
  uint32_t nCommitsUnderWay;
  uint8_t bShortOfSpace;  // the last write found less than the reserve free (KADU10DBRoomToWrite)
  // Why the process may no longer write (KADU10DBWriteRight.h): the failed
  // sync's error, and whether the lines were written.
  int32_t nLossError;
  uint8_t bLossReported;
  // The first failure that kept the stop from closing the files cleanly (a
  // checkpoint, a database's or the environment's close); empty while none.
  char sUnclean[160];
  // Why a master's replication manager did not start; empty when it did.
  char sReplicationDown[160];
  // The home held data when the environment opened: a file of the table was
  // there, or its log held a record. A home that did not is new.
  uint8_t bHeldData;
  // The unflushed commits by the keys they wrote (KADU10DBKeyMarks.h).
  alignas(64) KADU10DB_KEYMARK oWideMark;
  KADU10DB_KEYMARK aKeyMarks[KADU10DB_KEYMARKS];
};
static_assert(std::is_trivially_copyable_v<KADU10DB_CONTROL>);

int KADU10DBControl_Init(KADU10DB_CONTROL* p, KADU10CORE_CONTROL* pCore);
// The environment's lock detector (KADU10DBDetector.cc). Berkeley DB checks
// a lock's time-out only when the request first blocks or when its
// detector runs: a waiter already asleep waits until the holder lets go,
// however long, unless someone runs the detector. Batch programs and the
// library's own tools run none, so the server runs its own from the open
// to the close, and every lock wait of its work ends in the environment's
// time-outs whoever holds the lock. It passes every 2 ms while the start
// or any work is under way, and once a second when none is (the waits of
// the environment's other users end then, and a panic set elsewhere is
// met). Start: 1 when it runs.
int KADU10DBDetector_Start(KADU10DB_CONTROL* p);
// Stops and joins it, before the environment closes; no-op when not running.
void KADU10DBDetector_Stop(KADU10DB_CONTROL* p);
// The one road of work that may wait on a lock: a request, the end of a
// session, a background pass, the stop. Begin wakes a sleeping detector;
// every Begin has its End. NULL is ignored.
void KADU10DBWork_Begin(KADU10DB_CONTROL* p);
void KADU10DBWork_End(KADU10DB_CONTROL* p);

class KADU10DBWorkGuard {
 public:
  explicit KADU10DBWorkGuard(KADU10DB_CONTROL* p) : p_(p) { KADU10DBWork_Begin(p_); }
  ~KADU10DBWorkGuard() { KADU10DBWork_End(p_); }
  KADU10DBWorkGuard(const KADU10DBWorkGuard&) = delete;
  KADU10DBWorkGuard& operator=(const KADU10DBWorkGuard&) = delete;

 private:
  KADU10DB_CONTROL* p_;
};
// psFile NULL opens the row's own file name. A failure before the server is
// ready is a step of the start that failed (KADU10DBStartFailed).
DB* KADU10DBControl_Open(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow);
// The same open with its result (0 or Berkeley DB's), saying nothing of the
// start: for a file of another name that stands in for the row's (a fill's
// mark, a rebuild's temporary file), whose caller names the row's own.
int KADU10DBControl_OpenAs(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow, DB** ppDB);
int KADU10DBControl_Term(KADU10DB_CONTROL* p);
int KADU10DBControl_Heartbeat(KADU10DB_CONTROL* p);
// A master's checkpoint waits Berkeley DB's checkpoint delay (30 s unless
// DB_CONFIG says otherwise) for its clients to flush their caches before it
// logs the checkpoint; a stopping server waits no more: a client flushes
// when the checkpoint arrives anyway. No-op without replication.
void KADU10DBControl_EndCheckpointDelay(KADU10DB_CONTROL* p);
// Notes that psWhat failed with nError, so the files were not closed
// cleanly; the first note is kept and KADU10DBControl_Term reports it.
void KADU10DBControl_NoteUnclean(KADU10DB_CONTROL* p, const char* psWhat, int nError);
// Whether the files were closed (or are still open) with nothing for the
// next start to recover: no failed close or checkpoint, no lost right to write.
bool KADU10DBControl_ClosedCleanly(const KADU10DB_CONTROL* p);

// Every step of the start (an open, an index's form check and conversion,
// an associate and its fill, a rebuild, the stock recount) returns its
// result to its caller, whose Init returns 0 at the first failure, and the
// start ends there. The step that failed says it once, here: the database
// file its name says (never a temporary one), psStep when not NULL,
// nError's text and Berkeley DB's own reason (psDetail, may be NULL), and
// what to do next as the cause allows: free room (ENOSPC, EDQUOT), check
// the disk (EIO), end the process holding the file (a lock not granted),
// restore the home only for a file that does not open as a database, and
// for an index (bIndex) that does not, remove it: the start builds it anew.
// Returns 0, the failing Init's result.
int KADU10DBStartFailed(const char* psFile, const char* psStep, int nError, const char* psDetail = nullptr,
                        bool bIndex = false);
// What the start says after "the server cannot start" for nError ("" for
// none): the advice of KADU10DBStartFailed.
const char* KADU10DBStartAdvice(int nError, bool bIndex = false);
// Whether a row's file is an index its area builds again from its primary
// database when the file is missing.
bool KADU10DBIndexRow(uint32_t nRow);

using KADU10DB_EXTRACT = int (*)(DB*, const DBT*, const DBT*, DBT*);
// Associates pIndex with pPrimary (nFlags as Berkeley DB takes them) under
// the retry rule, filling an index to fill; a failure is a failed step of
// the start naming the index (KADU10DBStartFailed). 0 or the result.
int KADU10DBAssociate(KADU10DB_CONTROL* p, DB* pPrimary, DB* pIndex, KADU10DB_EXTRACT extract, uint32_t nFlags);

// Environment callbacks, reachable for tests.
void KADU10DBControl_ErrCallBack(const DB_ENV* pEnv, const char* psPrefix, const char* psMessage);
void KADU10DBControl_MsgCallBack(const DB_ENV* pEnv, const char* psMessage);
void KADU10DBControl_Feedback(DB_ENV* pEnv, int nOpcode, int nPercent);
void KADU10DBControl_EventNotify(DB_ENV* pEnv, uint32_t nEvent, void* pInfo);
void KADU10DBControl_Pause(KADU10DB_CONTROL* p, uint32_t nAttempt);

// Path of a channel file by -l mode ("$DB_Err" or "$DB_Msg"); fills psPath
// (nPath bytes) and the fopen mode. Returns 0 when the path does not fit,
// -1 for mode 3 (standard streams, no file), else 1.
int KADU10DBControl_LogPath(const char* psHome, const char* psChannel, int32_t nMode, char* psPath, size_t nPath,
                            const char** ppsOpenMode);

KADU10DB_ATTRIBUTE* KADU10DBGetAttribute(uint32_t nRow);
// Writes "KADU10.<name>"; 0 when the row has no name or the buffer is short.
int KADU10DBGetName(uint32_t nRow, char* psBuffer, size_t nBuffer);
// A close that fails leaves the files for the next start's recovery: it is
// noted (KADU10DBControl_NoteUnclean) when the handle is the server's.
void KADU10DBClose(DB* pDB);
// 1 when the handle was opened read-only; 0 for NULL and writable handles.
int KADU10DBIsReadOnly(DB* pDB);
// Logs that psCaller's write was refused on a read-only database.
void KADU10DBLogReadOnly(const char* psCaller);
uint32_t KADU10DBCount(DB* pDB);

int KADU10DBIsValidKey1(const char* psKey, uint32_t nLength);
int KADU10DBIsValidKey2(const char* psKey, uint32_t nLength);
int KADU10DBIsValidKey3(const char* psKey, uint32_t nLength);
int KADU10DBIsValidKey4(const char* psKey, uint32_t nLength);

// Whether the environment was opened with the replication subsystem.
bool KADU10DBControl_ReplicationOpen(DB_ENV* pEnv);
// The block that owns an environment (NULL for environments of other programs).
KADU10DB_CONTROL* KADU10DBControl_FromEnv(const DB_ENV* pEnv);
// Whether the home is open read-only. The flags also carry the flush road's
// state, which connection threads change while others read them.
inline bool KADU10DBControl_ReadOnly(const KADU10DB_CONTROL* p) {
  return (__atomic_load_n(&p->nFlags, __ATOMIC_RELAXED) & KADU10DB_FLAG_READONLY) != 0;
}

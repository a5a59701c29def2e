// The user area: the user database (row 19, B-tree by User-ID), its e-mail
// index (row 20) and the built-in administrator "brindlecot", made sure of
// at every writable start. User records are written only through this
// block's operations.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUUser.h"

struct KADU10DB_CONTROL;
struct KADU10PASSWORD_CONTROL;
struct KADU10USER_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_USER = 19;
inline constexpr uint32_t KADU10DB_ROW_USEREMAIL = 20;
inline constexpr size_t KADU10USER_EMAILSIZE = 320;

// The environment variable with the password "brindlecot" gets when it is
// created (unset: the empty text).
inline constexpr char KADU10USER_ADMINPASSWORD_ENV[] = "KADUADMINPASSWORD";

// Judges an update against the stored record inside the update's
// transaction: 0 to go on, else the reply code.
using KADU10USER_CHECK = uint32_t (*)(void* pContext, const KADUUSER& oStored, const KADUUSER& oNew);
// Judges an add inside its transaction before the put: 0 to go on, else the
// reply code. A Berkeley DB call in pTxn stores its result in *pnDBResult; a
// deadlock there redoes the whole add.
using KADU10USER_ADDCHECK = uint32_t (*)(void* pContext, DB_TXN* pTxn, int* pnDBResult);

struct KADU10USER_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pUser;
  DB* pEmail;
  uint32_t nUsers;  // set by count
  char sBrindlecotEmail[KADU10USER_EMAILSIZE];
  // 0 with the number of users of the group (10 characters) in *pnCount, or
  // 56 when no cursor could be had, 44 when the walk failed.
  uint32_t (*isgroupused)(KADU10USER_CONTROL* p, const char* psGroupID, uint32_t* pnCount);
  int (*put)(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord);
  int (*get)(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord);
  int (*getbyemail)(KADU10USER_CONTROL* p, const char* psEmail, char* psUserID, KADUUSER* pRecord);
  int (*term)(KADU10USER_CONTROL* p);
  uint32_t (*count)(KADU10USER_CONTROL* p);
  int (*isuseroktoupdateuser)(KADU10USER_CONTROL* p, const char* psUserA, const char* psUserB, int bPrivileged);
  uint32_t (*add)(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord);
  uint32_t (*rewrite)(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord, const KADUUPDATEID* pStamp,
                      KADUUSER* pStored, KADU10USER_CHECK check, void* pContext);
  int (*remove)(KADU10USER_CONTROL* p, const char* psUserID);
  uint32_t (*addchecked)(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord,
                         KADU10USER_ADDCHECK check, void* pContext);
  int (*countmembers)(KADU10USER_CONTROL* p, DB_TXN* pTxn, const char* psGroupID, uint32_t* pnCount, bool* pbCursor);
};
static_assert(std::is_trivially_copyable_v<KADU10USER_CONTROL>);

// Opens both databases and, when writable, creates or repairs "brindlecot";
// 0 when that fails.
int KADU10UserControl_Init(KADU10USER_CONTROL* p, KADU10PASSWORD_CONTROL* pPassword, KADU10DB_CONTROL* pDB);
int KADU10UserControl_Term(KADU10USER_CONTROL* p);

// Reads: 0 or the Berkeley DB error, buffers zeroed first.
int KADU10UserControl_Get(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord);
// psUserID receives the 16-byte User-ID.
int KADU10UserControl_GetByEmail(KADU10USER_CONTROL* p, const char* psEmail, char* psUserID, KADUUSER* pRecord);
// Replaces the record; 0 or the Berkeley DB error.
int KADU10UserControl_Put(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord);
uint32_t KADU10UserControl_Count(KADU10USER_CONTROL* p);
uint32_t KADU10UserControl_IsGroupUsed(KADU10USER_CONTROL* p, const char* psGroupID, uint32_t* pnCount);
// The users of the group (10 characters) into *pnCount, walked in pTxn (a
// deadlock is then the transaction owner's to redo), or without one under
// the retry rule. 0 when the walk ended, else the Berkeley DB error, with
// *pbCursor false when no cursor could be had.
int KADU10UserControl_CountMembers(KADU10USER_CONTROL* p, DB_TXN* pTxn, const char* psGroupID, uint32_t* pnCount,
                                   bool* pbCursor);
// Whether A may change B: 1 for a privileged caller, else by the role and
// group rules on both stored records.
int KADU10UserControl_IsUserOKToUpdateUser(KADU10USER_CONTROL* p, const char* psUserA, const char* psUserB,
                                           int bPrivileged);

// Inserts a new user as it is (stamp included). Reply code: 0, 37 bad
// User-ID, 48 User-ID or indexed e-mail address taken, 27, 57.
uint32_t KADU10UserControl_Add(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord);
// Add, with check run first inside the add's transaction.
uint32_t KADU10UserControl_AddChecked(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord,
                                      KADU10USER_ADDCHECK check, void* pContext);

// Rewrites a user in one transaction: reads the stored record with DB_RMW
// into *pStored, answers 49 unknown, 17 unchanged, 16 when the stored stamp
// is newer than the record's, or check's refusal; else puts pStamp into the
// record and stores it (48 e-mail address taken, 27 failed).
uint32_t KADU10UserControl_Rewrite(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord,
                                   const KADUUPDATEID* pStamp, KADUUSER* pStored, KADU10USER_CHECK check,
                                   void* pContext);

// Deletes the user; 0 or the Berkeley DB error.
int KADU10UserControl_Remove(KADU10USER_CONTROL* p, const char* psUserID);

// The e-mail index's key: the address up to its NUL (at most 320 bytes),
// only when it begins with an ASCII letter or digit; else DB_DONOTINDEX.
int KADU10UserControl_EmailCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);

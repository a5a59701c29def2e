// The mail spool area: stores KADU10EMAILSPOOL records in database row 11
// for the mail program. Spooling is outside any writer's transaction, so a
// notification stays even when the writer's change is rolled back.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;
struct KADU10EMAIL_CONTROL;

struct KADU10EMAIL_CONTROL {
  DB* pSpool;
  int (*term)(KADU10EMAIL_CONTROL* p);
  int (*spool)(KADU10EMAIL_CONTROL* p, const char* psUserID, int32_t nType, const char* psFormat, ...)
      __attribute__((format(printf, 4, 5)));
};
static_assert(std::is_trivially_copyable_v<KADU10EMAIL_CONTROL>);

int KADU10EMailControl_Init(KADU10EMAIL_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10EMailControl_Term(KADU10EMAIL_CONTROL* p);
// 1 spooled, 0 not (read-only, no database, or the put failed).
int KADU10EMailControl_Spool(KADU10EMAIL_CONTROL* p, const char* psUserID, int32_t nType, const char* psFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Pieces the three generic record operations share: the key by the row's
// key form, the reply fields, and the log texts.
#pragma once

#include <db.h>

#include <cstdint>
#include <cstring>

#include "db/KADU10DB.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

class KADU10DBRecordKey {
 public:
  KADU10DBRecordKey(const KADU10DB_ATTRIBUTE& oRow, const void* pKey) {
    if (oRow.nMethod == DB_QUEUE || oRow.nMethod == DB_RECNO) {
      memcpy(&nRecord_, pKey, sizeof(nRecord_));
      oKey_.data = &nRecord_;
      oKey_.size = sizeof(nRecord_);
    } else {
      oKey_.data = const_cast<void*>(pKey);
      oKey_.size = oRow.nKeyLength;
    }
    oKey_.ulen = oKey_.size;
    oKey_.flags = DB_DBT_USERMEM;
  }
  DBT* dbt() { return &oKey_; }
  db_recno_t record() const { return nRecord_; }

 private:
  DBT oKey_ = {};
  db_recno_t nRecord_ = 0;
};

// Queue and record-number rows answer DB_KEYEMPTY for a deleted record.
inline bool KADU10DBIsNotFound(int nResult) { return nResult == DB_NOTFOUND || nResult == DB_KEYEMPTY; }

// A DBT over caller memory of nLength bytes.
inline DBT KADU10DBUserMem(void* pData, uint32_t nLength) {
  DBT oData = {};
  oData.data = pData;
  oData.ulen = nLength;
  oData.size = nLength;
  oData.flags = DB_DBT_USERMEM;
  return oData;
}

// The reply code, and the low 8 bits of the Berkeley DB error behind it.
inline void KADU10DBSetReply(KADU10REP* pReply, uint32_t nCode, int nDBResult = 0) {
  pReply->rc = static_cast<uint8_t>(nCode);
  pReply->feedback = static_cast<uint8_t>(nDBResult & 0xFF);
}

inline void KADU10DBResetReply(KADU10REP* pReply) {
  pReply->rc = 0;
  pReply->feedback = 0;
  pReply->misc = 0;
}

struct KADU10DBReplyText {
  explicit KADU10DBReplyText(uint32_t nCode) { KADU10StrError(nCode, sText, sizeof(sText)); }
  char sText[128];
};

// Whether the row's validator refuses the key (rows without one accept all).
inline bool KADU10DBRefusesKey(const KADU10DB_ATTRIBUTE& oRow, const void* pKey) {
  if (oRow.pValidator == nullptr || oRow.nValidatorStart >= oRow.nKeyLength) return oRow.pValidator != nullptr;
  const char* psKey = static_cast<const char*>(pKey) + oRow.nValidatorStart;
  return oRow.pValidator(psKey, oRow.nKeyLength - oRow.nValidatorStart) == 0;
}

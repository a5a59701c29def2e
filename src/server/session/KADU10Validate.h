// Request validation: whether a session may run a request, decided from the
// session and the handler's registry entry, and the small helpers for the
// identity fields that records and journal entries carry.
#pragma once

#include <cstdint>
#include <span>

#include "kadu10/KADUAccess.h"

struct KADU10CORE_CONTROL;
struct KADU10PROCEDURE_ENTRY;
struct KADU10SESSION;
struct QELTCP_REQUEST;

// What every handler but logon, ping and inherit-access does first: 1 when
// the request may run; 0 when it may not, and the reply (28, 40 or 2, no
// items) has been set.
int KADU10ValidateRequest(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// The reply code of the validation, 0 when the request may run. In order,
// the first failing test deciding: not logged on 28; access bit 64 without a
// privileged session 40; the Customer-ID at the entry's offset of oArgument
// against the session's access list (not for LISTMEDIA) 40 or 2; access bit
// 128 without an administrator 40.
uint32_t KADU10ValidateSession(const KADU10PROCEDURE_ENTRY* pEntry, uint32_t nCode, std::span<const uint8_t> oArgument,
                               const KADU10SESSION* pSession);

// The first entry whose pattern matches the 4-character Customer-ID
// decides: allowed (1, *pRC 0) when it has every read, write, alter and
// catalog bit of nRequired, else 40. No match, or no entries: 2.
int KADU10AllowCustomer(const char* psCustomer, const KADUACCESSENTRY* pList, uint32_t nCount, uint32_t nRequired,
                        uint32_t* pRC);

// 1 when every one of the low 8 bits of nRequired is set in nBits.
int KADU10TestAccess(uint32_t nBits, uint32_t nRequired);

// A text of at most nLength characters, ended by a NUL or the length: valid
// when it is not empty and each character is a letter, a digit or one of
// psExtra (NULL: none).
int IsValidID(const char* psText, uint8_t nLength, const char* psExtra);

// List extract mode from the request flags: 0x4 full (mode 2), else 0x2
// short (mode 1), else the default (mode 0); *pSize the matching item size.
void KADU10SetExtractMode(uint32_t nFlags, uint32_t* pMode, uint32_t* pSize, uint32_t nDefault, uint32_t nShort,
                          uint32_t nFull);

// Upper-cases nCount bytes in place; returns nCount.
uint32_t KADU10Upper(char* psBuffer, uint32_t nCount);

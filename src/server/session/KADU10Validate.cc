/*
 * Decides whether a session may run a request. KADU10ValidateRequest looks up the function's
 * registry entry, wraps the argument bytes as a span and asks KADU10ValidateSession. That function
 * runs the logon, privilege, customer and administrator tests in that order and returns the first
 * failing reply code. A refusal becomes an empty reply through the session's getreplyarea. The
 * customer test goes through CheckCustomer, which checks the entry's offset against the argument's
 * bounds before passing the 4-byte Customer-ID to KADU10AllowCustomer. The rest are small helpers
 * for access bits, identifiers, extract modes and upper-casing.
 */
#include "session/KADU10Validate.h"

#include <cctype>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELFilter.h"
#include "QEL/QELTCP.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUIdentity.h"
#include "request/KADU10Session.h"
#include "session/KADU10Procedure.h"

namespace {

// Only these bits of an entry's required access are matched against a customer's entry; the
// privileged and administrator bits are tested separately in KADU10ValidateSession.
constexpr uint32_t kCustomerBits = KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER | KADU_ACCESS_CATALOG;
constexpr uint32_t kCustomerIDLength = 4;

uint32_t CheckCustomer(const KADU10PROCEDURE_ENTRY* pEntry, std::span<const uint8_t> oArgument,
                       const KADU10SESSION* pSession) {
  // Bounds example for a 10-byte argument: offset 6 leaves exactly 4 bytes and passes, offset 7
  // leaves 3 and is refused, and offset 11 is refused by the first test before the subtraction
  // could wrap.
  const auto nOffset = static_cast<uint32_t>(pEntry->nCustomerOffset);
  // The dispatcher only passes arguments of the registered length; an offset
  // outside it would be a fault of the table, refused rather than read.
  if (nOffset > oArgument.size() || oArgument.size() - nOffset < kCustomerIDLength)
    return KADU10_SRVREP_INVALID_ARG_LENGTH;
  // The verdict is read from the out-parameter, so the return value of KADU10AllowCustomer is not
  // needed here.
  uint32_t nRC = 0;
  KADU10AllowCustomer(reinterpret_cast<const char*>(oArgument.data() + nOffset), pSession->pAccess,
                      pSession->nAccessCount, pEntry->nAccess, &nRC);
  return nRC;
}

}  // namespace

int KADU10ValidateRequest(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // The function code indexes the table directly, with no range check in this function.
  const KADU10PROCEDURE_ENTRY* pEntry = &pCore->oProcedure.aEntries[pRequest->function];
  // A null address gives an empty span whatever the length says, so any customer offset is then
  // refused with the length code.
  const std::span<const uint8_t> oArgument(static_cast<const uint8_t*>(pRequest->var.address),
                                           pRequest->var.address != nullptr ? pRequest->var.length : 0);
  const uint32_t nRC = KADU10ValidateSession(pEntry, pRequest->function, oArgument, pSession);
  if (nRC == KADU10_SRVREP_OK) return 1;
  // Zero items of zero size: the reply carries only the refusal code.
  pSession->getreplyarea(pSession, 0, 0, nRC, "KADU10ValidateRequest");
  return 0;
}

uint32_t KADU10ValidateSession(const KADU10PROCEDURE_ENTRY* pEntry, uint32_t nCode, std::span<const uint8_t> oArgument,
                               const KADU10SESSION* pSession) {
  if (!KADU10Session_IsLoggedOn(pSession)) return KADU10_SRVREP_NOLOGON_DENIAL;
  if ((pEntry->nAccess & KADU_ACCESS_BRINDLECOT) != 0 && !KADU10Session_IsPrivileged(pSession))
    return KADU10_SRVREP_SECURITY_VIOLATION;
  // LISTMEDIA skips the customer test even when its entry names an offset.
  if (nCode != KADU10_SRVREQ_LISTMEDIA && pEntry->nCustomerOffset != KADU10PROCEDURE_NOCUSTOMER) {
    const uint32_t nRC = CheckCustomer(pEntry, oArgument, pSession);
    if (nRC != 0) return nRC;
  }
  // This comes after the customer test, so a non-administrator naming an unknown customer gets the
  // customer's code rather than this one.
  if ((pEntry->nAccess & KADU_ACCESS_ADMIN) != 0 && !KADU10Session_IsAdministrator(pSession))
    return KADU10_SRVREP_SECURITY_VIOLATION;
  return KADU10_SRVREP_OK;
}

int KADU10AllowCustomer(const char* psCustomer, const KADUACCESSENTRY* pList, uint32_t nCount, uint32_t nRequired,
                        uint32_t* pRC) {
  const uint32_t nNeeded = nRequired & kCustomerBits;
  for (uint32_t i = 0; pList != nullptr && i < nCount; ++i) {
    // Only the first matching entry decides, so an earlier narrower grant hides a later wider one
    // for the same ID.
    if (!QELFilter(pList[i].customer, psCustomer, sizeof(pList[i].customer), kCustomerIDLength)) continue;
    // Example: if READ and WRITE are needed and the entry grants only READ, the result is a
    // violation, not a search of later entries.
    if ((pList[i].access & nNeeded) == nNeeded) {
      *pRC = KADU10_SRVREP_OK;
      return 1;
    }
    *pRC = KADU10_SRVREP_SECURITY_VIOLATION;
    return 0;
  }
  *pRC = KADU10_SRVREP_UNKNOWN_CUSTOMERID;
  return 0;
}

int KADU10TestAccess(uint32_t nBits, uint32_t nRequired) {
  // The test is whether OR-ing in the required bits changes nothing. Example: nBits 0x07 with
  // nRequired 0x05 gives 1; nRequired 0x108 gives 0 because 0x08 is missing. Bits above 0xFF are
  // ignored.
  return ((nBits | nRequired) & 0xFF) == (nBits & 0xFF) ? 1 : 0;
}

int IsValidID(const char* psText, uint8_t nLength, const char* psExtra) {
  uint32_t i = 0;
  for (; i < nLength && psText[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(psText[i]);
    if (std::isalnum(c) == 0 && (psExtra == nullptr || std::strchr(psExtra, c) == nullptr)) return 0;
  }
  // i is still zero only for an empty text, which is invalid.
  return i > 0 ? 1 : 0;
}

void KADU10SetExtractMode(uint32_t nFlags, uint32_t* pMode, uint32_t* pSize, uint32_t nDefault, uint32_t nShort,
                          uint32_t nFull) {
  // Full takes precedence, so flags 0x6 give mode 2.
  if ((nFlags & 0x4) != 0) {
    *pMode = 2;
    *pSize = nFull;
  } else if ((nFlags & 0x2) != 0) {
    *pMode = 1;
    *pSize = nShort;
  } else {
    *pMode = 0;
    *pSize = nDefault;
  }
}

uint32_t KADU10Upper(char* psBuffer, uint32_t nCount) {
  for (uint32_t i = 0; i < nCount; ++i)
    psBuffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(psBuffer[i])));
  return nCount;
}

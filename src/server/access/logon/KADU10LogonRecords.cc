/*
 * Builds the records a logon leaves: the LOGIN journal payload and its append, and the spooled
 * failure notice carrying the client address and the reply code's message.
 */
#include "access/logon/KADU10LogonRecords.h"

#include <arpa/inet.h>

#include <cstring>

#include "db/spool/KADU10EMail.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10MailSpool.h"

KADU10STATLOGIN KADU10LogonJournalPayload(const KADUSESSIONID& oSession, const KADUPGMID& oProgram,
                                          const char* psUserID, uint32_t nAddress) {
  KADU10STATLOGIN o{};
  o.session = oSession;
  o.program = oProgram;
  // Only the User-ID's bytes up to its first NUL or the field width are copied; the
  // zero-initialised rest pads the field.
  std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
  o.ip = nAddress;
  return o;
}

int KADU10LogonJournal(KADU10JOURNAL_CONTROL* pJournal, const KADU10STATLOGIN& oPayload) {
  return pJournal->write(pJournal, KADU10_STATTYPE_LOGIN, &oPayload, nullptr);
}

int KADU10LogonSpoolFailure(KADU10EMAIL_CONTROL* pSpool, const char* psUserID, uint32_t nAddress, uint32_t nReply) {
  char sUserID[17] = {};
  // The zeroed 17-byte buffer keeps a full 16-character User-ID terminated for the spool call.
  std::memcpy(sUserID, psUserID, strnlen(psUserID, 16));
  char sAddress[INET_ADDRSTRLEN] = {};
  in_addr oAddress{};
  oAddress.s_addr = nAddress;
  inet_ntop(AF_INET, &oAddress, sAddress, sizeof(sAddress));
  char sText[KADU10_STRERROR_SIZE];
  return pSpool->spool(pSpool, sUserID, KADU10_EMAIL_LOGONFAILURE, "%s;%s", sAddress,
                       KADU10StrError(nReply, sText, sizeof(sText)));
}

/*
 * Decides from its inputs alone whether a logon offers the empty password, and builds the log
 * texts for a logon's outcome and for the program that is authenticating.
 */
#include "access/logon/KADU10LogonRules.h"

#include <algorithm>

#include "QEL/QELOS.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"

namespace {

bool AllZero(std::span<const char> s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// The offered digest is compared byte by byte with the digest of the empty string; if that digest
// cannot be made, the answer is false.
bool IsDigestOfEmpty(std::span<const char, 16> psPasswd) {
  unsigned char aEmpty[KADU_PASSWORD_DIGEST_SIZE];
  return KADUEncryptPasswordTo("", aEmpty) && std::equal(psPasswd.begin(), psPasswd.end(), aEmpty,
                                         [](char c, unsigned char u) { return static_cast<unsigned char>(c) == u; });
}

}  // namespace

bool KADU10LogonOffersEmptyPassword(uint32_t nFlags, std::span<const char, 16> psPasswd,
                                    std::span<const char, 256> psPassword) {
  // In text form only the first byte of each field is checked, so a field that starts with NUL
  // counts as empty whatever follows it.
  if (nFlags & KADULOGON_FLAG_PASSWORDTEXT) return psPassword[0] == 0 && psPasswd[0] == 0;
  return AllZero(psPasswd) || IsDigestOfEmpty(psPasswd);
}

std::string KADU10LogonEventText(std::string_view sUser, std::string_view sAddress, uint32_t nReply) {
  // sWho closes both the user and the address parentheses, so each prefix below only has to open
  // "User-ID(".
  const std::string sWho = std::string(sUser) + ") IP(" + std::string(sAddress) + ")";
  if (nReply == KADU10_SRVREP_OK) return "Logon OK: User-ID(" + sWho;
  if (nReply == KADU10_SRVREP_USER_UNDEFINED) return "Logon failed: Unknown User-ID(" + sWho;
  char sText[KADU10_STRERROR_SIZE];
  return "Logon failed: User-ID(" + sWho + ": " + KADU10StrError(nReply, sText, sizeof(sText));
}

std::string KADU10LogonProgramText(uint32_t nProductID, std::string_view sUser, uint32_t nOS) {
  char sProgram[KADU10_STRPROGRAM_SIZE];
  char sOS[64];
  return "Authenticating Program: Client(" + std::string(KADU10StrProgram(nProductID, sProgram, sizeof(sProgram))) +
         ") User(" + std::string(sUser) + ") OS(" + GetOSText(nOS, sOS, sizeof(sOS)) + ")";
}

/*
 * Packs the facts gathered at logon into the KADULOGONSTAT reply item: dates converted to
 * little-endian, flag bits from the user flags and session state, a truncated message count, the
 * failure country code and, while unconfirmed, the one-time-password key.
 */
#include "access/logon/KADU10LogonStat.h"

#include <algorithm>
#include <cstring>

#include "QEL/QELByteOrder.h"

namespace {

constexpr uint8_t kUserF0Admin = 0x01;
constexpr uint8_t kUserF2Inherit = 0x10;
constexpr uint8_t kUserF2NoScanner = 0x80;

bool HasKey(const char* psKey) {
  return psKey != nullptr && std::any_of(psKey, psKey + 16, [](char c) { return c != 0; });
}

uint8_t Bits16(const KADU10LOGONSTAT_FACTS& o) {
  // The low bits of the failure count share byte 16 with the flag bits; KADULOGONSTAT_FAILEDMASK
  // keeps only the bits it allows.
  uint8_t n = static_cast<uint8_t>(static_cast<uint32_t>(o.nFailures) & KADULOGONSTAT_FAILEDMASK);
  if (o.nUserFlags2 & kUserF2NoScanner) n |= KADULOGONSTAT_NOSCANNER;
  if (o.bPrivileged) n |= KADULOGONSTAT_BRINDLECOT;
  if (o.nUserFlags0 & kUserF0Admin) n |= KADULOGONSTAT_ADMINISTRATOR;
  return n;
}

uint8_t Bits17(const KADU10LOGONSTAT_FACTS& o) {
  uint8_t n = 0;
  if (o.bReadOnly) n |= KADULOGONSTAT_READONLY;
  if (o.nUserFlags2 & kUserF2Inherit) n |= KADULOGONSTAT_ALLOWINHERIT;
  return n;
}

}  // namespace

KADULOGONSTAT KADU10LogonStat_Make(const KADU10LOGONSTAT_FACTS& oFacts) {
  KADULOGONSTAT o{};
  o.ldate = htole32(oFacts.nLastGood);
  o.fdate = htole32(oFacts.nLastFailed);
  o.lastip = oFacts.nGoodIP;
  o.failip = oFacts.nFailIP;
  o.bits16 = Bits16(oFacts);
  o.bits17 = Bits17(oFacts);
  o.os = oFacts.nOS;
  // Counts above 255 wrap: 300 gives 44.
  o.messagecount = static_cast<uint8_t>(oFacts.nMessages & 0xFF);
  if (oFacts.psFailCountry != nullptr) {
    std::memcpy(o.failedcountrycode, oFacts.psFailCountry, std::min<size_t>(2, strnlen(oFacts.psFailCountry, 2)));
  }
  // The key is sent only while it is unconfirmed and not all zero within its 16 bytes.
  if (!oFacts.bOTPConfirmed && HasKey(oFacts.psOTPKey)) std::memcpy(o.otpkey, oFacts.psOTPKey, sizeof(o.otpkey));
  return o;
}

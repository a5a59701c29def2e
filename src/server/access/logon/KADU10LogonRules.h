// The decisions and texts of LOGON that need nothing but their inputs: the
// address allow list, the empty password of the -r logon, the log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr char KADU10LOGON_BRINDLECOT[] = "brindlecot";

// The first entry whose masked address equals the masked client address
// allows the logon; an entry with mask 0 matches every address. Addresses
// and masks in network order. Entry has members address and mask.
template <class Entry>
bool KADU10LogonAddressAllowed(std::span<const Entry> aAllow, uint32_t nClient) {
  for (const Entry& o : aAllow) {
    if ((o.address & o.mask) == (nClient & o.mask)) return true;
  }
  return false;
}

// Whether a logon offers the empty password: as text (flags 0x20, both text
// fields empty) or as a digest that is all zeros or the digest of "".
bool KADU10LogonOffersEmptyPassword(uint32_t nFlags, std::span<const char, 16> psPasswd,
                                    std::span<const char, 256> psPassword);

// "Logon OK: ...", "Logon failed: Unknown User-ID(...)", or the failure with
// the reply code's message.
std::string KADU10LogonEventText(std::string_view sUser, std::string_view sAddress, uint32_t nReply);

// "Authenticating Program: Client(%s) User(%s) OS(%s)".
std::string KADU10LogonProgramText(uint32_t nProductID, std::string_view sUser, uint32_t nOS);

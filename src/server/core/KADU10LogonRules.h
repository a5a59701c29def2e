// The decisions and texts of LOGON that need nothing but their inputs: the
// address allow list, the one blank-password logon of -r, the log lines.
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

// Whether the peer (IPv4, network order) is a loopback address, 127.0.0.0/8.
bool KADU10LogonIsLoopback(uint32_t nPeer);

// Whether a logon offers the empty password: as text (flags 0x20, both text
// fields empty) or as a digest that is all zeros or the digest of "".
bool KADU10LogonOffersEmptyPassword(uint32_t nFlags, std::span<const char, 16> psPasswd,
                                    std::span<const char, 256> psPassword);

// The -r logon is taken only by "brindlecot", from a loopback peer, with the
// empty password; any other logon goes through the password check.
bool KADU10LogonBlankPasswordApplies(std::string_view sUserID, uint32_t nPeer, bool bEmptyPassword);

// "Logon OK: ...", "Logon failed: Unknown User-ID(...)", or the failure with
// the reply code's message.
std::string KADU10LogonEventText(std::string_view sUser, std::string_view sAddress, uint32_t nReply);

// "Authenticating Program: Client(%s) User(%s) OS(%s)".
std::string KADU10LogonProgramText(uint32_t nProductID, std::string_view sUser, uint32_t nOS);

// The Data texts of the journal print, one formatter per record type.
#include "batch/journalprint/KADU10JournalLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "QEL/QELByteOrder.h"
#include "QEL/QELReport.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"

namespace {

using Formatter = void (*)(const char* pPayload, uint16_t nLength, char* psData);

// Copies sizeof(T) bytes into a local, so fields are read whatever the payload's alignment. The
// caller must provide at least that many bytes.
template <typename T>
T Payload(const char* pPayload) {
  T o;
  std::memcpy(&o, pPayload, sizeof(T));
  return o;
}

// Journal fields are stored little-endian. letoh32 brings them to host order and the cast reads
// them as signed, so the bytes FF FF FF FF print as -1.
int Int(uint32_t nLE) { return static_cast<int>(letoh32(nLE)); }

void Put(char* psData, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
// Writes at most KADU10JOURNALLINE_DATASIZE bytes, terminator included; longer text is cut short.
// psData must hold that many bytes.
void Put(char* psData, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  std::vsnprintf(psData, KADU10JOURNALLINE_DATASIZE, psFormat, args);
  va_end(args);
}

// The key text lives in a buffer the next call overwrites: keep a copy.
std::array<char, 64> KeyText(const KADUVOLSKey& oKey) {
  // The formatted text is copied into a buffer the caller owns. This lets VolRename hold its old
  // and new keys at the same time.
  std::array<char, 64> s{};
  std::snprintf(s.data(), s.size(), "%s", KADU10VolumeHelper_FormatKeyAsString(&oKey, 1));
  return s;
}

const char* LocationName(uint8_t nIndex) {
  // Indexes 0 to 2 have names; any other byte prints as System-Error.
  static constexpr const char* kNames[] = {"Official", "Actual", "Scanned"};
  return nIndex < 3 ? kNames[nIndex] : "System-Error";
}

void VolMove(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATVOLMOVE>(pPayload);
  // The precision of 4 prints at most four characters of each repository ID, so an ID with no
  // terminator is still bounded.
  Put(psData, "Session=%d:%d:%d,Type=%s,Volume=%s,From=%.*s.%d,To=%.*s.%d", Int(o.session.server),
      Int(o.session.client), Int(o.session.transaction), LocationName(o.location), KeyText(o.key).data(), 4,
      o.previous.repositoryID, Int(o.previous.slot), 4, o.current.repositoryID, Int(o.current.slot));
}

void Snap(const char* pPayload, uint16_t nLength, char* psData) {
  // The record's length picks the form. Only a payload of the full structure's size prints the
  // total unsigned together with Max Slot; any other length prints the total signed, without Max
  // Slot.
  const auto o = Payload<KADU10STATSNAP>(pPayload);
  if (nLength == sizeof(KADU10STATSNAP))
    Put(psData, "Customer=%.*s,Media=%.*s,Repository=%.*s,Total=%u,Max Slot=%u", 4, o.customerID, 4, o.mediaID, 4,
        o.repositoryID, letoh32(o.volumes), letoh32(o.highestslot));
  else
    Put(psData, "Customer=%.*s,Media=%.*s,Repository=%.*s,Total=%d", 4, o.customerID, 4, o.mediaID, 4,
        o.repositoryID, Int(o.volumes));
}

// LOGIN and PWCHANGE.
void Login(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATLOGIN>(pPayload);
  // sIP starts empty, so the line still prints (with an empty IP) if inet_ntop fails.
  char sProgram[128], sIP[INET_ADDRSTRLEN] = "";
  KADU10StrProgram(letoh16(o.program.productID), sProgram, sizeof(sProgram));
  in_addr oAddr{};
  oAddr.s_addr = o.ip;
  inet_ntop(AF_INET, &oAddr, sIP, sizeof(sIP));
  // A user ID that fills its field has no terminator; strnlen bounds the print to the field.
  Put(psData, "Session=%d.%d,UserID=%.*s,Client=%s,IP=%s", Int(o.session.server), Int(o.session.client),
      static_cast<int>(strnlen(o.userid, sizeof(o.userid))), o.userid, sProgram, sIP);
}

void Logout(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATLOGOUT>(pPayload);
  Put(psData, "Session=%d.%d.%d,Queries=%d,Received=%d,Sent=%d", Int(o.session.server), Int(o.session.client),
      Int(o.session.transaction), Int(o.requests), Int(o.received), Int(o.sent));
}

void Note(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATNOTE>(pPayload);
  Put(psData, "Session=%d.%d.%d,Item=%.*s:%.*s:%.*s,Category=%d,Quantity=%d,Note=%.*s", Int(o.session.server),
      Int(o.session.client), Int(o.session.transaction), static_cast<int>(strnlen(o.key.customerID, 4)),
      o.key.customerID, static_cast<int>(strnlen(o.key.mediaID, 4)), o.key.mediaID,
      static_cast<int>(strnlen(o.key.volumeID, 10)), o.key.volumeID, Int(o.category), Int(o.quantity),
      static_cast<int>(strnlen(o.note, sizeof(o.note))), o.note);
}

void Start(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATSTART>(pPayload);
  Put(psData, "Session=%d", Int(o.server));
}

void Stop(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATSTOP>(pPayload);
  const uint32_t nUp = letoh32(o.uptime);
  // Uptime in seconds is split into days:hours:minutes:seconds. Example: 90061 prints as
  // 1:1:01:01.
  Put(psData, "Session=%d,Uptime=%d:%d:%2.2d:%2.2d", Int(o.server), static_cast<int>(nUp / 86400),
      static_cast<int>(nUp / 3600 % 24), static_cast<int>(nUp / 60 % 60), static_cast<int>(nUp % 60));
}

// VOLDEL and VOLADD.
void Volume(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATVOLUME>(pPayload);
  Put(psData, "Session=%d:%d:%d,Volume=%s,From=%.*s.%d", Int(o.session.server), Int(o.session.client),
      Int(o.session.transaction), KeyText(o.key).data(), static_cast<int>(strnlen(o.actual.repositoryID, 4)),
      o.actual.repositoryID, Int(o.actual.slot));
}

void Consign(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATCONSIGN>(pPayload);
  // The status byte is read through int8_t, so 0xFF prints as -1.
  Put(psData, "Session=%d.%d.%d,Item=%.*s:%d,Status=%d", Int(o.session.server), Int(o.session.client),
      Int(o.session.transaction), static_cast<int>(strnlen(o.customerID, 4)), o.customerID, Int(o.consignment),
      static_cast<int>(static_cast<int8_t>(o.status)));
}

void VolRename(const char* pPayload, uint16_t, char* psData) {
  const auto o = Payload<KADU10STATVOLRENAME>(pPayload);
  const auto sOld = KeyText(o.oldkey);
  const auto sNew = KeyText(o.newkey);
  Put(psData, "Session=%d:%d:%d,Old_Volume=%s,New_Volume=%s", Int(o.session.server), Int(o.session.client),
      Int(o.session.transaction), sOld.data(), sNew.data());
}

// JOURNALARGS and HISTORYARGS: the text as long as the reader says it is.
void Args(const char* pPayload, uint16_t nLength, char* psData) {
  // The text is bounded by the reader's length and by KADU10_STATDATA_MAX. strnlen also stops at
  // the first NUL, so text shorter than its claimed length ends there.
  const int n = static_cast<int>(std::min<size_t>(nLength, KADU10_STATDATA_MAX));
  Put(psData, "Argument=%.*s", static_cast<int>(strnlen(pPayload, static_cast<size_t>(n))), pPayload);
}

struct Entry {
  uint16_t nType;
  const char* psLabel;
  Formatter format;
};

// Find searches this table linearly. VOLDEL and VOLADD share a formatter, as do LOGIN and
// PWCHANGE, which is labelled PWRESET.
constexpr Entry kEntries[] = {
    {KADU10_STATTYPE_VOLMOVE, "VOLMOVE", VolMove},     {KADU10_STATTYPE_SNAP, "SNAP", Snap},
    {KADU10_STATTYPE_LOGIN, "LOGIN", Login},           {KADU10_STATTYPE_LOGOUT, "LOGOUT", Logout},
    {KADU10_STATTYPE_NOTE, "NOTE", Note},              {KADU10_STATTYPE_START, "START", Start},
    {KADU10_STATTYPE_STOP, "STOP", Stop},              {KADU10_STATTYPE_VOLDEL, "VOLDEL", Volume},
    {KADU10_STATTYPE_CONSIGN, "CONSIGN", Consign},     {KADU10_STATTYPE_VOLADD, "VOLADD", Volume},
    {KADU10_STATTYPE_VOLRENAME, "VOLRENAME", VolRename}, {KADU10_STATTYPE_PWCHANGE, "PWRESET", Login},
    {KADU10_STATTYPE_JOURNALARGS, "JOURNALARGS", Args}, {KADU10_STATTYPE_HISTORYARGS, "HISTORYARGS", Args},
};

const Entry* Find(uint16_t nType) {
  for (const Entry& o : kEntries)
    if (o.nType == nType) return &o;
  return nullptr;
}

}  // namespace

// Answers null for a type the table does not list.
const char* KADU10JournalLine_Label(uint16_t nType) {
  const Entry* p = Find(nType);
  return p != nullptr ? p->psLabel : nullptr;
}

void KADU10JournalLine_Data(uint16_t nType, const char* pPayload, uint16_t nLength, char* psData) {
  // Clearing the buffer first means an unlisted type yields an empty Data text rather than
  // leftover bytes.
  psData[0] = '\0';
  if (const Entry* p = Find(nType); p != nullptr) p->format(pPayload, nLength, psData);
  // Only payload texts can hold a bar: the formats themselves have none.
  QELReport_MakeStringSafe(psData, strnlen(psData, KADU10JOURNALLINE_DATASIZE));
}

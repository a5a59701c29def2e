// Journal records of every type in their stored layout, with chosen times,
// appended through a home opened with the server's own journal code.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "QEL/QELByteOrder.h"
#include "batch/journal/journal_home.h"
#include "kadu10/KADU10StatData.h"

namespace jprog {

// Zero-fills the whole field, then copies at most nSize bytes, so a text that fills the field gets
// no terminator. For example, "VOL001" in the 10-byte volume field leaves four zero bytes after
// it.
inline void Copy(char* psField, size_t nSize, const std::string& s) {
  std::memset(psField, 0, nSize);
  std::memcpy(psField, s.data(), std::min(nSize, s.size()));
}

// Builds a volume key from fixed-width fields of 4, 4 and 10 bytes, cutting longer texts.
inline KADUVOLSKey Key(const std::string& sCustomer, const std::string& sMedia, const std::string& sVolume) {
  KADUVOLSKey o{};
  Copy(o.customerID, 4, sCustomer);
  Copy(o.mediaID, 4, sMedia);
  Copy(o.volumeID, 10, sVolume);
  return o;
}

// Each part is stored little-endian, the byte order of the stored layout, whatever the host's
// order.
inline KADUSESSIONID Session(uint32_t a, uint32_t b, uint32_t c) { return {htole32(a), htole32(b), htole32(c)}; }

inline KADUCOORD Coord(const std::string& sRepository, uint32_t nSlot) {
  KADUCOORD o{};
  Copy(o.repositoryID, 4, sRepository);
  o.slot = htole32(nSlot);
  return o;
}

class Journal : public jtest::JournalHome {
 public:
  // Writes all sizeof(T) raw bytes of o as one payload of type nType at time t.
  template <typename T>
  void Add(uint32_t t, uint16_t nType, const T& o) { PutPayload(t, nType, &o, sizeof(T)); }

  // An nLength below the struct size writes only the first nLength bytes, giving a short record of
  // the snapshot type.
  void Snap(uint32_t t, const std::string& c, const std::string& m, const std::string& r, uint32_t nTotal,
            uint32_t nHighest, size_t nLength = sizeof(KADU10STATSNAP)) {
    KADU10STATSNAP o{};
    Copy(o.customerID, 4, c);
    Copy(o.mediaID, 4, m);
    Copy(o.repositoryID, 4, r);
    o.volumes = htole32(nTotal);
    o.highestslot = htole32(nHighest);
    PutPayload(t, KADU10_STATTYPE_SNAP, &o, nLength);
  }
  // The session 3.2.7 and the slots 5 and 9 are fixed, so only the key, the location code and the
  // two repositories vary.
  void Move(uint32_t t, const KADUVOLSKey& k, uint8_t nLocation, const std::string& sFrom, const std::string& sTo) {
    KADU10STATVOLMOVE o{};
    o.session = Session(3, 2, 7);
    o.key = k;
    o.location = nLocation;
    o.previous = Coord(sFrom, 5);
    o.current = Coord(sTo, 9);
    Add(t, KADU10_STATTYPE_VOLMOVE, o);
  }
  void Consign(uint32_t t, const std::string& c, uint8_t nStatus, uint8_t nCategory) {
    KADU10STATCONSIGN o{};
    o.session = Session(3, 2, 8);
    o.consignment = htole32(42);
    Copy(o.customerID, 4, c);
    o.status = nStatus;
    o.category = nCategory;
    Add(t, KADU10_STATTYPE_CONSIGN, o);
  }
  void Note(uint32_t t, const KADUVOLSKey& k, uint32_t nCategory, uint32_t nQuantity, const std::string& sNote) {
    KADU10STATNOTE o{};
    o.session = Session(3, 2, 9);
    o.key = k;
    o.category = htole32(nCategory);
    o.quantity = htole32(nQuantity);
    Copy(o.note, sizeof(o.note), sNote);
    Add(t, KADU10_STATTYPE_NOTE, o);
  }
  void Inventory(uint32_t t, const std::string& c, const std::string& m, uint32_t nTotal) {
    KADU10STATINVENTORY o{};
    Copy(o.customerID, 4, c);
    Copy(o.mediaID, 4, m);
    o.volumes = htole32(nTotal);
    Add(t, KADU10_STATTYPE_INVENTORY, o);
  }
  // nType lets the one login layout serve other record types, such as the password change. The
  // address from inet_addr is already in network order and is not converted.
  void Login(uint32_t t, uint16_t nType, const std::string& sUser, uint16_t nProduct) {
    KADU10STATLOGIN o{};
    o.session = Session(3, 2, 1);
    o.program.productID = htole16(nProduct);
    Copy(o.userid, sizeof(o.userid), sUser);
    o.ip = inet_addr("127.0.0.1");
    Add(t, nType, o);
  }
  // Writes the text's bytes without a terminating NUL, so the payload length is s.size().
  void Args(uint32_t t, uint16_t nType, const std::string& s) { PutPayload(t, nType, s.data(), s.size()); }
};

}  // namespace jprog

// The compound document around the workbook stream. Sector order: the
// stream, one directory sector, the FAT sectors, then any DIFAT sectors.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "QELSheetFormat.h"

namespace qelsheet {

namespace {

// Each FAT or DIFAT sector holds 128 four-byte sector ids; the header holds the first 109 FAT
// sector ids.
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kIdsPerSector = kSectorSize / 4;
constexpr uint32_t kHeaderDifat = 109;
// Reserved FAT entries: a free sector, the end of a chain, and sectors that hold the FAT or the
// DIFAT itself.
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Rounds up: 512 bytes take one sector, 513 take two, and 0 take none.
uint32_t SectorsFor(size_t nBytes) { return static_cast<uint32_t>((nBytes + kSectorSize - 1) / kSectorSize); }

// Sector 0 follows the 512-byte header, so the stream starts there and the other parts follow in
// this order.
struct Plan {
  uint32_t nStream, nFat, nDifat;
  uint32_t dirSector() const { return nStream; }
  uint32_t fatStart() const { return nStream + 1; }
  uint32_t difatStart() const { return nStream + 1 + nFat; }
  uint32_t total() const { return nStream + 1 + nFat + nDifat; }
};

// The FAT must also map its own sectors and the DIFAT's: grow until stable.
Plan MakePlan(size_t nStreamBytes) {
  Plan o{SectorsFor(nStreamBytes), 1, 0};
  for (;;) {
    // Each DIFAT sector holds 127 FAT sector ids plus a link to the next one, so an nFat of 110
    // needs one DIFAT sector.
    const uint32_t nDifat = o.nFat > kHeaderDifat ? (o.nFat - kHeaderDifat + kIdsPerSector - 2) / (kIdsPerSector - 1) : 0;
    // For a 4096-byte stream, 8 + 1 + 1 sectors fit in one FAT sector, so the first pass already
    // returns.
    const uint32_t nFat = (o.nStream + 1 + o.nFat + nDifat + kIdsPerSector - 1) / kIdsPerSector;
    if (nFat == o.nFat && nDifat == o.nDifat) return o;
    // Because nFat never shrinks, the counts only grow until they settle.
    o.nFat = std::max(nFat, o.nFat);
    o.nDifat = nDifat;
  }
}

// Names must stay within 31 UTF-16 units: the name field is 64 bytes, and its length counts the
// zero terminator left by the resize.
void DirectoryEntry(Bytes& b, std::u16string_view sName, uint8_t nType, uint32_t nChild, uint32_t nStart,
                    uint32_t nSize) {
  const size_t nAt = b.v.size();
  for (char16_t c : sName) b.u16(c);
  b.v.resize(nAt + 64, 0);
  b.u16(sName.empty() ? 0 : static_cast<uint16_t>((sName.size() + 1) * 2));
  b.u8(nType);
  b.u8(1);  // black
  b.u32(kNoStream);
  b.u32(kNoStream);
  b.u32(nChild);
  b.v.resize(b.v.size() + 16 + 4 + 8 + 8, 0);  // class id, state bits, two times
  b.u32(nStart);
  b.u32(nSize);
  b.u32(0);
}

void Header(Bytes& b, const Plan& o) {
  static constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  b.put(kSignature);
  b.v.resize(b.v.size() + 16, 0);
  b.u16(0x003E);
  b.u16(0x0003);
  b.u16(0xFFFE);
  b.u16(9);  // 512-byte sectors
  b.u16(6);  // 64-byte mini sectors
  b.v.resize(b.v.size() + 6, 0);
  b.u32(0);  // directory sectors: always 0 in version 3
  b.u32(o.nFat);
  b.u32(o.dirSector());
  b.u32(0);
  b.u32(kMiniStreamCutoff);
  b.u32(kEndOfChain);  // no mini FAT
  b.u32(0);
  b.u32(o.nDifat ? o.difatStart() : kEndOfChain);
  b.u32(o.nDifat);
  for (uint32_t i = 0; i < kHeaderDifat; ++i) b.u32(i < o.nFat ? o.fatStart() + i : kFree);
}

void Fat(Bytes& b, const Plan& o) {
  // With three stream sectors, the entries read 1, 2, end of chain.
  for (uint32_t i = 0; i < o.nStream; ++i) b.u32(i + 1 < o.nStream ? i + 1 : kEndOfChain);
  b.u32(kEndOfChain);  // the directory
  for (uint32_t i = 0; i < o.nFat; ++i) b.u32(kFatSector);
  for (uint32_t i = 0; i < o.nDifat; ++i) b.u32(kDifatSector);
  for (uint32_t i = o.total(); i < o.nFat * kIdsPerSector; ++i) b.u32(kFree);
}

void Difat(Bytes& b, const Plan& o) {
  uint32_t nNext = kHeaderDifat;
  for (uint32_t d = 0; d < o.nDifat; ++d) {
    // Continues the FAT sector list from index 109, where the header's list stops.
    for (uint32_t i = 0; i < kIdsPerSector - 1; ++i, ++nNext) b.u32(nNext < o.nFat ? o.fatStart() + nNext : kFree);
    b.u32(d + 1 < o.nDifat ? o.difatStart() + d + 1 : kEndOfChain);
  }
}

}  // namespace

std::vector<uint8_t> CompoundDocument(std::span<const uint8_t> workbook) {
  const Plan o = MakePlan(workbook.size());
  Bytes b;
  b.v.reserve(kSectorSize + static_cast<size_t>(o.total()) * kSectorSize);
  Header(b, o);
  b.put(workbook);
  // Pads the stream with zeros to whole sectors, so the directory lands at sector nStream.
  b.v.resize(kSectorSize + static_cast<size_t>(o.nStream) * kSectorSize, 0);
  // Four 128-byte entries fill the one directory sector. The root's child 1 is the workbook entry,
  // and the root owns no mini stream, hence end of chain and size 0.
  DirectoryEntry(b, u"Root Entry", 5, 1, kEndOfChain, 0);
  DirectoryEntry(b, u"Workbook", 2, kNoStream, o.nStream ? 0 : kEndOfChain, static_cast<uint32_t>(workbook.size()));
  DirectoryEntry(b, u"", 0, kNoStream, 0, 0);
  DirectoryEntry(b, u"", 0, kNoStream, 0, 0);
  Fat(b, o);
  Difat(b, o);
  return std::move(b.v);
}

void Bytes::f64(double f) {
  uint64_t n;
  std::memcpy(&n, &f, sizeof(n));
  u32(static_cast<uint32_t>(n));
  u32(static_cast<uint32_t>(n >> 32));
}

void Bytes::record(uint16_t nType, std::span<const uint8_t> data) {
  u16(nType);
  u16(static_cast<uint16_t>(data.size()));
  put(data);
}

}  // namespace qelsheet

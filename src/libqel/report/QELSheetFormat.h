// The binary spreadsheet format: the BIFF8 records this writer emits and the
// compound document that carries the workbook stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qelsheet {

// BIFF8 record types.
inline constexpr uint16_t kBOF = 0x0809;
inline constexpr uint16_t kEOF = 0x000A;
inline constexpr uint16_t kCodepage = 0x0042;
inline constexpr uint16_t kFont = 0x0031;
inline constexpr uint16_t kXF = 0x00E0;
inline constexpr uint16_t kStyle = 0x0293;
inline constexpr uint16_t kBoundSheet = 0x0085;
inline constexpr uint16_t kDimensions = 0x0200;
inline constexpr uint16_t kLabel = 0x0204;
inline constexpr uint16_t kNumber = 0x0203;

inline constexpr uint16_t kBiff8 = 0x0600;
inline constexpr uint16_t kBofGlobals = 0x0005;
inline constexpr uint16_t kBofWorksheet = 0x0010;
inline constexpr uint16_t kCodepageUTF16 = 1200;  // BIFF8 texts are Unicode
inline constexpr uint16_t kCellXF = 15;           // the first cell XF after the 15 style XFs
inline constexpr size_t kMaxRecordData = 8224;

// Streams below this size would belong in the mini stream; the workbook
// stream is padded up to it so the document needs none.
inline constexpr size_t kMiniStreamCutoff = 4096;

class Bytes {
 public:
  std::vector<uint8_t> v;
  void u8(uint8_t n) { v.push_back(n); }
  void u16(uint16_t n) { u8(static_cast<uint8_t>(n)), u8(static_cast<uint8_t>(n >> 8)); }
  void u32(uint32_t n) { u16(static_cast<uint16_t>(n)), u16(static_cast<uint16_t>(n >> 16)); }
  void f64(double f);
  void put(std::span<const uint8_t> s) { v.insert(v.end(), s.begin(), s.end()); }
  // A record header followed by its data.
  void record(uint16_t nType, std::span<const uint8_t> data);
};

// The compound document (version 3, 512-byte sectors) holding one stream
// "Workbook"; DIFAT sectors are added once the FAT outgrows the header.
std::vector<uint8_t> CompoundDocument(std::span<const uint8_t> workbook);

}  // namespace qelsheet

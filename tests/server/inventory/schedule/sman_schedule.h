// Movement-rule schedules for tests: the fields packed into the 12 stored
// bytes, and calendar dates as the calculation's times.
#pragma once

#include <cstdint>
#include <ctime>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "kadu10/KADUSman.h"

namespace smantest {

struct Fields {
  uint32_t type = 0, weekday = 0, week = 0, days = 0, anchored = 0, day = 0, yearly = 0;
  int32_t offset = 0;
  uint32_t monthend = 0, holiday = 0, excluded = 0, business = 0, repeat = 0, mode = 0, target = 0;
  uint32_t anchor = 0;  // the stored QEL_DATE word
};

inline KADUSMANSCHEDULE Encode(const Fields& f) {
  const uint32_t w0 = (f.type & 7) | (f.weekday & 7) << 3 | (f.week & 7) << 6 | (f.days & 0xFFF) << 9 |
                      (f.anchored & 1) << 21 | (f.day & 0x1FF) << 23;
  const uint32_t w1 = (f.yearly & 1) | (static_cast<uint32_t>(f.offset) & 0x1FF) << 1 | (f.monthend & 7) << 10 |
                      (f.holiday & 1) << 13 | (f.excluded & 0x7F) << 14 | (f.business & 1) << 21 |
                      (f.repeat & 0xF) << 22 | (f.mode & 7) << 26 | (f.target & 7) << 29;
  KADUSMANSCHEDULE o{};
  const uint32_t a[3] = {w0, w1, f.anchor};
  for (int i = 0; i < 12; ++i) o.bytes[i] = static_cast<uint8_t>(a[i / 4] >> (8 * (i % 4)));
  return o;
}

inline QEL_DATE Date(int nYear, int nMonth, int nDay) {
  QEL_DATE o{};
  QELDateMake(&o, nYear, nMonth, nDay);
  return o;
}

// 01:00:01 of the local date, as the calculation returns it.
inline time_t Day(int nYear, int nMonth, int nDay) {
  const QEL_DATE o = Date(nYear, nMonth, nDay);
  return QELDate(&o);
}

}  // namespace smantest

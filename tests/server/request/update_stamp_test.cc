// Update stamps: filled from the session and the request being handled.
#include <gtest/gtest.h>

#include "QEL/QELByteOrder.h"
#include "request/KADU10UpdateStamp.h"
#include "server/db_home.h"

namespace {

TEST(UpdateStamp, FilledFromSessionAndRequest) {
  auto pSession = TestSession::Make(nullptr, "ABCDEFGHIJKLMNOP");  // 16 characters, no NUL
  KADU10SESSION* p = pSession->session();
  // The logon carries function 99, yet the stamp must take 15 from the connection's last function
  // and the os from the slot, while flags, product id and UTC offset come from the logon.
  p->oLogon.program = {htole16(99), htole16(3), htole16(7), 1, -6};
  p->nAddress = 0x0A01A8C0;
  pSession->oSlot.nClientOS = 5;
  pSession->oSlot.oConnection.nLastFunction = 15;
  KADUUPDATEID oStamp;
  // Filling with 0xEE makes any field SetUpdate leaves unwritten show up as wrong.
  std::memset(&oStamp, 0xEE, sizeof(oStamp));
  timeval32 oBefore;
  QELTimeTOD(&oBefore);
  SetUpdate(nullptr, p, &oStamp);
  EXPECT_EQ(std::string(oStamp.userid, 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(letoh16(oStamp.program.function), 15);  // the request, not the logon
  EXPECT_EQ(oStamp.program.os, 5);
  EXPECT_EQ(letoh16(oStamp.program.flags), 3);
  EXPECT_EQ(letoh16(oStamp.program.productID), 7);
  EXPECT_EQ(oStamp.program.utcoffset, -6);
  EXPECT_EQ(oStamp.ip, 0x0A01A8C0u);
  const timeval32 oTime = {letoh32(oStamp.time.tv_sec), letoh32(oStamp.time.tv_usec)};
  // The stamp's time is no earlier than the clock read just before the call.
  EXPECT_GE(QELTimeCompare(&oTime, &oBefore), 0);
  SetUpdate(nullptr, p, nullptr);  // ignored
}

// IsUpdateOld gives 1 only when the stored stamp is strictly later than the request's, comparing
// microseconds across the seconds boundary: 101.000000 is later than 100.999999.
TEST(UpdateStamp, OlderByMicroseconds) {
  struct Case {
    timeval32 oStored, oRequest;
    int nOld;
  };
  const Case kCases[] = {
      {{100, 6}, {100, 5}, 1},      {{100, 5}, {100, 5}, 0},     {{100, 5}, {100, 6}, 0},
      {{101, 0}, {100, 999999}, 1}, {{99, 999999}, {100, 0}, 0},
  };
  for (const Case& c : kCases) {
    const timeval32 oStored = {htole32(c.oStored.tv_sec), htole32(c.oStored.tv_usec)};
    const timeval32 oRequest = {htole32(c.oRequest.tv_sec), htole32(c.oRequest.tv_usec)};
    EXPECT_EQ(IsUpdateOld(&oStored, &oRequest), c.nOld) << c.oStored.tv_sec << "." << c.oStored.tv_usec;
  }
}

}  // namespace

// Which moves a running walk makes wait: a move across where it has read,
// and, for a walk that reads each record's attributes as it visits it, a
// move of any key it has read but not yet visited.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "inventory/KADU10WalkReach.h"

namespace {

DB* FakeDB(int n) { return reinterpret_cast<DB*>(static_cast<uintptr_t>(0x1000 + n)); }

bool Crosses(DB* pDB, const std::string& sOld, const std::string& sNew) {
  return KADU10WalkReach_Crosses(pDB, sOld.data(), sNew.data(), static_cast<uint32_t>(sOld.size()));
}

}  // namespace

TEST(WalkReach, AMoveWaitsWhereTheWalkWouldSeeItTwiceOrNotAtAllOrReadItsRestStale) {
  DB* pDB = FakeDB(1);
  for (const bool bVisits : {false, true}) {
    SCOPED_TRACE(bVisits ? "a walk that visits" : "a plain walk");
    KADU10WalkReach oWalk(pDB, bVisits);
    EXPECT_FALSE(Crosses(pDB, "AAAA", "ZZZZ")) << "nothing read yet";
    oWalk.ReadTo("MMMM", 4);  // a bulk read up to MMMM
    struct Case {
      const char *psOld, *psNew;
      bool bPlain, bVisiting;  // crosses for each kind of walk
    } aCases[] = {
        {"AAAA", "ZZZZ", true, true},    // from read to unread
        {"ZZZZ", "AAAA", true, true},    // and back
        {"AAAA", "BBBB", false, true},   // both read, neither visited
        {"XXXX", "ZZZZ", false, false},  // both still to read
    };
    for (const Case& c : aCases)
      EXPECT_EQ(Crosses(pDB, c.psOld, c.psNew), bVisits ? c.bVisiting : c.bPlain) << c.psOld << " to " << c.psNew;
    oWalk.VisitedTo("CCCC", 4);
    EXPECT_FALSE(Crosses(pDB, "AAAA", "BBBB")) << "both visited";
    EXPECT_EQ(Crosses(pDB, "AAAA", "DDDD"), bVisits) << "one visited, one read but not visited";
    EXPECT_FALSE(Crosses(FakeDB(2), "AAAA", "ZZZZ")) << "a walk of another database";
  }
  EXPECT_FALSE(Crosses(pDB, "AAAA", "ZZZZ")) << "the walks ended";
}

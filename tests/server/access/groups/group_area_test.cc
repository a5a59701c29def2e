// The group block on a real database: reads and role names.
#include <gtest/gtest.h>

#include <cstring>

#include "access/KADU10UserKey.h"
#include "kadu10/KADU10Codes.h"
#include "server/user_home.h"

// The record goes in under a KADUGROUP_IDSIZE key, "OPS" zero-padded, then is read back through
// validate and getrolename.
TEST(GroupArea, ValidateAndRoleNames) {
  UserHome h;
  KADU10GROUP_CONTROL* p = h.groups();
  KADUGROUP o = {};
  memcpy(o.rolenames[2], "Shift lead", 10);
  // Slot 7 fills all 20 bytes with no terminator; role 9 below returns this same slot, terminated
  // because s has room for 21.
  memcpy(o.rolenames[7], "ABCDEFGHIJKLMNOPQRST", 20);
  char sKey[KADUGROUP_IDSIZE] = {'O', 'P', 'S'};
  DBT k = KADU10RecordDBT(sKey, sizeof(sKey));
  DBT d = KADU10RecordDBT(&o, sizeof(o));
  ASSERT_EQ(p->pGroup->put(p->pGroup, nullptr, &k, &d, 0), 0);

  KADUGROUP oRead;
  EXPECT_EQ(p->validate(p, nullptr, "OPS", &oRead), 0);
  EXPECT_STREQ(oRead.rolenames[2], "Shift lead");
  EXPECT_EQ(p->validate(p, nullptr, "NOPE", &oRead), DB_NOTFOUND);
  char s[21];
  EXPECT_STREQ(p->getrolename(p, "OPS", 2, s, sizeof(s)), "Shift lead");
  EXPECT_STREQ(p->getrolename(p, "OPS", 9, s, sizeof(s)), "ABCDEFGHIJKLMNOPQRST");
  // An unknown group yields this fixed text instead of an empty string.
  EXPECT_STREQ(p->getrolename(p, "NOPE", 2, s, sizeof(s)), "Unknown Group: Role ");
  // Group-IDs are read up to 10 characters.
  EXPECT_STREQ(p->getrolename(p, "OPS\0garbage", 2, s, sizeof(s)), "Shift lead");
}

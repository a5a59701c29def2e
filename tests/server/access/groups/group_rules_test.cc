/*
 * Tests the group rules that work on a KADUGROUP record alone, with no database: the template flag
 * set only for the exact ID "$template", role-name lookup into a caller's buffer, and the User-ID
 * filter a group applies to members.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "access/groups/KADU10GroupRules.h"

TEST(GroupRules, TemplateBitOnlyForTheExactTemplateID) {
  struct {
    const char* psID;
    uint8_t nFlagsBefore, nFlagsAfter;
  } aRows[] = {
      {"$template", 0, KADUGROUP_FLAG_TEMPLATE},
      {"TEMPLATE", KADUGROUP_FLAG_TEMPLATE | 1, 1},
      {"$TEMPLATE", 0, 0},
      {"$templat", 0, 0},
  };
  for (const auto& r : aRows) {
    // The ID is zero-padded to KADUGROUP_IDSIZE, as it is stored.
    char sID[KADUGROUP_IDSIZE] = {};
    memcpy(sID, r.psID, strlen(r.psID));
    KADUGROUP o = {};
    o.flags = r.nFlagsBefore;
    KADU10GroupSetTemplate(sID, o);
    EXPECT_EQ(o.flags, r.nFlagsAfter) << r.psID;
  }
}

TEST(GroupRules, RoleNames) {
  KADUGROUP o = {};
  strcpy(o.rolenames[0], "Chief");
  memcpy(o.rolenames[3], "ABCDEFGHIJKLMNOPQRST", 20);  // full, no NUL
  strcpy(o.rolenames[7], "Trainee");
  char s[21];
  EXPECT_STREQ(KADU10GroupRoleName(&o, 0, s, sizeof(s)), "Chief");
  // Role 9 reads slot 7, an unset role gives "", a null group gives the fixed text, and a six-byte
  // buffer keeps five characters and the terminator.
  EXPECT_STREQ(KADU10GroupRoleName(&o, 3, s, sizeof(s)), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(KADU10GroupRoleName(&o, 9, s, sizeof(s)), "Trainee");
  EXPECT_STREQ(KADU10GroupRoleName(&o, 5, s, sizeof(s)), "");
  EXPECT_STREQ(KADU10GroupRoleName(nullptr, 0, s, sizeof(s)), "Unknown Group: Role ");
  char sShort[6];
  EXPECT_STREQ(KADU10GroupRoleName(&o, 3, sShort, sizeof(sShort)), "ABCDE");
}

TEST(GroupRules, UserIDPattern) {
  KADUGROUP o = {};
  // An empty filter admits any User-ID; "ops.*" admits by prefix, and a full 16-byte ID is read
  // within its width.
  EXPECT_TRUE(KADU10GroupAdmits(o, "anyone"));
  strcpy(o.filter, "ops.*");
  char sID[16] = {};
  memcpy(sID, "ops.anna", 8);
  EXPECT_TRUE(KADU10GroupAdmits(o, sID));
  memcpy(sID, "dev.anna", 8);
  EXPECT_FALSE(KADU10GroupAdmits(o, sID));
  memcpy(sID, "ops.0123456789AB", 16);  // full, no NUL
  EXPECT_TRUE(KADU10GroupAdmits(o, sID));
}

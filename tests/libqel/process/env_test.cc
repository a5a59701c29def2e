/*
 * Tests the trace that QELGetEnv prints to standard output. Each traced lookup prints the
 * variable's name with its value, or NOTSET when it is unset. For the names listed in the cases,
 * the value is printed as asterisks. The caller always gets the real value back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "QEL/QELEnv.h"

// The trace switch is decided at the first lookup; the test decides it anew.
extern uint32_t QELGetEnvInit;

namespace {

class TracedLookups : public testing::Test {
 protected:
  // Resetting QELGetEnvInit makes the next lookup read the trace switch again, so the setenv here
  // takes effect.
  void SetUp() override {
    setenv("KADUENVTRACE", "1", 1);
    QELGetEnvInit = 0;
  }
  void TearDown() override {
    unsetenv("KADUENVTRACE");
    QELGetEnvInit = 0;
  }
};

TEST_F(TracedLookups, SecretsAreMaskedOtherValuesShown) {
  const struct {
    const char* psName;
    const char* psValue;  // nullptr: unset
    const char* psLine;
  } aCases[] = {
      {"KADUSERVERPROXY", "alice:Pr0xyPass@proxy.example:3128",
       "KADUENVTRACE: Name[KADUSERVERPROXY]=Value[********]\n"},
      {"KADUSLACKURL", "https://hooks.example/services/T0/B0/secret",
       "KADUENVTRACE: Name[KADUSLACKURL]=Value[********]\n"},
      {"KADUPAYLOADKEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
       "KADUENVTRACE: Name[KADUPAYLOADKEY]=Value[********]\n"},
      {"KADULEVELNAMES", "Top,Middle", "KADUENVTRACE: Name[KADULEVELNAMES]=Value[Top,Middle]\n"},
      {"KADUTESTUNSETVARIABLE", nullptr, "KADUENVTRACE: Name[KADUTESTUNSETVARIABLE]=NOTSET\n"},
  };
  // Each case sets or clears its variable before the lookup and clears it afterwards, so no case
  // sees another's value.
  for (const auto& c : aCases) {
    if (c.psValue)
      setenv(c.psName, c.psValue, 1);
    else
      unsetenv(c.psName);
    testing::internal::CaptureStdout();
    const char* psGot = QELGetEnv(c.psName);
    const std::string sTrace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sTrace, c.psLine);
    if (c.psValue)
      EXPECT_STREQ(psGot, c.psValue) << "the caller still gets the value itself";
    else
      EXPECT_EQ(psGot, nullptr);
    unsetenv(c.psName);
  }
}

// With the switch unset and freshly re-read, a lookup prints nothing, even for a name whose value
// would be masked.
TEST(UntracedLookups, PrintNothing) {
  unsetenv("KADUENVTRACE");
  QELGetEnvInit = 0;
  setenv("KADUSERVERPROXY", "alice:secret@proxy:1", 1);
  testing::internal::CaptureStdout();
  EXPECT_STREQ(QELGetEnv("KADUSERVERPROXY"), "alice:secret@proxy:1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  unsetenv("KADUSERVERPROXY");
  QELGetEnvInit = 0;
}

}  // namespace

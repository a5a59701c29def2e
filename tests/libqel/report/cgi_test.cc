// The CGI form layer. Each case runs in a forked child: the form is read
// once per process.
#include "QEL/QELCGI.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs fn in a child; the child's exit status is fn's result.
template <typename Fn>
void InChild(Fn fn) {
  // The child exits 0 only when fn returns true, and its changes to the environment and
  // descriptors stay out of the parent.
  EXPECT_EXIT(std::exit(fn() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Two nulls match, so a missing field can be expected as nullptr.
bool Same(const char* ps, const char* psExpected) {
  if (ps == nullptr || psExpected == nullptr) return ps == psExpected;
  return std::strcmp(ps, psExpected) == 0;
}

TEST(CGI, QueryFieldsAreExactAndDecodedOnce) {
  InChild([] {
    unsetenv("REQUEST_METHOD");
    // Names are case-sensitive and the first c wins. %2B decodes to a plus that is not then read
    // as a space, an empty value reads as missing, the name n%61me decodes, and %zz, not being
    // hex, stays as it is.
    setenv("QUERY_STRING", "c=low&C=UP&v=a%2Bb+c&e=&n%61me=%zz&c=second", 1);
    setenv("HTTP_COOKIE", "a=1; sid=x%20y", 1);
    QELCGI_Init();
    bool b = QELCGI_ProcessForm() == 1;
    b = b && Same(QELCGI_Param("c"), "low") && Same(QELCGI_Param("C"), "UP");
    b = b && Same(QELCGI_ParamNoCase("c"), "low") && Same(QELCGI_Param("v"), "a+b c");
    b = b && Same(QELCGI_Param("e"), nullptr) && Same(QELCGI_Param("x"), nullptr);
    b = b && Same(QELCGI_Param("name"), "%zz") && Same(QELCGI_Cookie("sid"), "x y");
    QELCGI_End();
    // A second round sees the same form.
    QELCGI_Init();
    b = b && QELCGI_ProcessForm() == 1 && Same(QELCGI_Param("C"), "UP");
    QELCGI_End();
    return b;
  });
}

TEST(CGI, UnescapeDecodesPlusAndHex) {
  // A trailing %4 lacks its second digit and is kept literally.
  char* ps = QELCGI_Unescape("a+b%2B%41%4");
  EXPECT_STREQ(ps, "a b+A%4");
  std::free(ps);
}

bool PostRound(const std::string& sBody, const char* psLength) {
  // The body goes into an unlinked temporary file that becomes standard input, where the POST body
  // is read.
  char sPath[] = "/tmp/kadu-cgi-XXXXXX";
  const int n = mkstemp(sPath);
  if (write(n, sBody.data(), sBody.size()) != static_cast<ssize_t>(sBody.size())) return false;
  lseek(n, 0, SEEK_SET);
  dup2(n, 0);
  unlink(sPath);
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_LENGTH", psLength, 1);
  QELCGI_Init();
  const int nRc = QELCGI_ProcessForm();
  return nRc == 1;
}

TEST(CGI, PostBodiesOfOneToOneMebibyte) {
  InChild([] { return PostRound("r=1", "3") && Same(QELCGI_Param("r"), "1"); });
  InChild([] {
    // A body of exactly QELCGI_MAX_BODY bytes is accepted. One byte more, a zero or negative
    // length, or a body shorter than CONTENT_LENGTH is refused.
    const std::string s = "r=" + std::string(QELCGI_MAX_BODY - 2, 'a');
    return PostRound(s, "1048576") && std::strlen(QELCGI_Param("r")) == QELCGI_MAX_BODY - 2;
  });
  InChild([] { return !PostRound(std::string(QELCGI_MAX_BODY + 1, 'a'), "1048577"); });
  InChild([] { return !PostRound("", "0") && !PostRound("", "0"); });
  InChild([] { return !PostRound("r=1", "-3"); });
  InChild([] { return !PostRound("r=1", "9"); });  // the body ends early
}

TEST(CGI, HeadersEndWithCarriageReturnLineFeed) {
  InChild([] {
    int a[2];
    if (pipe(a) != 0) return false;
    dup2(a[1], 1);
    const bool bBefore = QELCGI_HeaderSent() == 0;
    QELCGI_SendHeader("Content-Type: text/plain");
    // The empty header ends the block, so the pipe holds two lines, each ending in CRLF.
    QELCGI_SendHeader("");
    char s[64] = {};
    const ssize_t n = read(a[0], s, sizeof(s) - 1);
    return bBefore && QELCGI_HeaderSent() == 1 && n > 0 && std::string(s) == "Content-Type: text/plain\r\n\r\n";
  });
}

}  // namespace

// Options from a CGI request: exact names, one decoding, refusals and the
// complete answer of a failed run.
#include <gtest/gtest.h>

#include <string>

#include "probe_runner.h"

namespace {

// oHome is the directory given as KADUCGIHOME; oOther is a second directory that a request may
// name instead.
class CgiMode : public ::testing::Test {
 protected:
  probe::TempDir oHome, oOther;
  // Every request carries REQUEST_URI, PROBE_CGI (which makes the probe accept CGI requests) and
  // KADUCGIHOME; only the query changes.
  probe::Options Request(const std::string& sQuery) {
    probe::Options o;
    o.oEnv = {{"KADUSTDERRNOCOLOR", "1"}, {"REQUEST_URI", "/cgi-bin/probe"}, {"PROBE_CGI", "1"},
              {"KADUCGIHOME", oHome.Path()}, {"QUERY_STRING", sQuery}};
    return o;
  }
  // The log goes to standard error, so that is where option listings and refusals are looked for.
  static bool Logged(const probe::Result& r, const std::string& sText) {
    return r.sErr.find(sText) != std::string::npos;
  }
};

TEST_F(CgiMode, QueryNamesAreExactAndDecodedOnce) {
  // "c" and "C" are different options, "%2B" decodes to "+" and "+" to a space exactly once, "x=1"
  // sets the flag, and "h" is absent yet listed with the KADUCGIHOME path.
  const auto r = probe::Run(Request("c=low&C=UP&v=a%2Bb+c&x=1&r=req&p=hidden"));
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(Logged(r, "Parsing and validating CGI arguments"));
  EXPECT_TRUE(Logged(r, "\t(c) Lower c=low\n"));
  EXPECT_TRUE(Logged(r, "\t(C) Upper C=UP\n"));
  EXPECT_TRUE(Logged(r, "\t(v) A value=a+b c\n"));
  EXPECT_TRUE(Logged(r, "\t(x) A flag=true\n"));
  EXPECT_TRUE(Logged(r, "\t(h) Database home=" + oHome.Path() + "\n"));
  EXPECT_TRUE(Logged(r, "\t(p) A password=<VALUE HIDDEN>\n"));
  // A successful run writes nothing to standard output, where a failed run's answer goes.
  EXPECT_EQ(r.sOut, "");
}

TEST_F(CgiMode, PostBodyIsReadAndAnOverlongOneRefused) {
  auto o = Request("");
  o.oEnv["REQUEST_METHOD"] = "POST";
  o.sInput = "r=posted&c=%2B";
  // CONTENT_LENGTH must state the exact size of the body that standard input supplies.
  o.oEnv["CONTENT_LENGTH"] = std::to_string(o.sInput.size());
  auto r = probe::Run(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(Logged(r, "\t(r) A required value=posted\n"));
  EXPECT_TRUE(Logged(r, "\t(c) Lower c=+\n"));

  // "r=x&v=" is 6 bytes, so the body is 1048577 bytes, one over the largest length allowed.
  o.sInput = "r=x&v=" + std::string(1048577 - 6, 'a');
  o.oEnv["CONTENT_LENGTH"] = "1048577";
  r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_TRUE(Logged(r, "CGI request refused: POST body length 1048577 is not 1 to 1048576 bytes"));
  EXPECT_TRUE(r.sOut.starts_with("Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n")) << r.sOut;
}

TEST_F(CgiMode, AProgramThatRefusesRequestsAnswers403AtOnce) {
  auto o = Request("r=x");
  // Without PROBE_CGI the probe leaves bCGIAccept 0, so the request is answered with 403 before
  // the banner and the option listing.
  o.oEnv.erase("PROBE_CGI");
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_EQ(r.sOut,
            "Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"
            "batch_probe does not run as a CGI program: request refused\n");
  EXPECT_FALSE(Logged(r, "Process ID"));
  EXPECT_FALSE(Logged(r, "Program Options:"));
}

TEST_F(CgiMode, TheHomeComesOnlyFromTheProgramsEnvironment) {
  struct Case {
    const char* psName;
    std::string sQuery;
    bool bHomeSet;
    int nStatus;
  };
  // A trailing "/." names the same directory and is accepted; another directory, a missing one, or
  // any "h" when KADUCGIHOME is unset is refused with 403.
  const Case aCases[] = {
      {"same home, other spelling", "r=x&h=" + oHome.Path() + "/.", true, 0},
      {"another directory", "r=x&h=" + oOther.Path(), true, 1},
      {"a missing directory", "r=x&h=/nonexistent/home", true, 1},
      {"no KADUCGIHOME", "r=x", false, 1},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.psName);
    auto o = Request(c.sQuery);
    if (!c.bHomeSet) o.oEnv.erase("KADUCGIHOME");
    const auto r = probe::Run(o);
    EXPECT_EQ(r.nStatus, c.nStatus) << r.sErr;
    if (c.nStatus == 0) {
      // On success the home is KADUCGIHOME's path as written, not the query's spelling.
      EXPECT_TRUE(Logged(r, "flag=0 home=" + oHome.Path() + "\n"));
      continue;
    }
    EXPECT_TRUE(r.sOut.starts_with("Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nArgument -h"))
        << r.sOut;
    EXPECT_FALSE(Logged(r, "start="));  // the program never got past start
  }
}

TEST_F(CgiMode, ArgumentErrorsGiveACompleteBadRequestAnswer) {
  // ValidateWord rejects "bad", and its own error text becomes the body of the 400 answer.
  const auto r = probe::Run(Request("w=bad"));
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_EQ(r.sOut, "Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nArgument -w must be ok\n");
}

}  // namespace

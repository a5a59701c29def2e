// Log placement, Control-C, configuration and the DocBook reference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "probe_runner.h"

namespace {

bool Contains(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

// "-r x" satisfies the required option, so a plain run ends with status 0.
probe::Options Plain() {
  probe::Options o;
  o.oArgs = {"-r", "x"};
  o.oEnv["KADUSTDERRNOCOLOR"] = "1";
  return o;
}

// Returns the last entry found, which is the only file when the directory holds one.
std::string OnlyFile(const std::string& sDirectory) {
  std::string sFound;
  for (const auto& e : std::filesystem::directory_iterator(sDirectory)) sFound = e.path().string();
  return sFound;
}

TEST(LogPlacement, KADUSTDERRDIRWritesTheLogToAFile) {
  for (const bool bTerminal : {false, true}) {
    SCOPED_TRACE(bTerminal ? "with KADUSTDERRTERMINAL" : "alone");
    probe::TempDir oDir;
    auto o = Plain();
    // Colour is left on, so the test can check that the log file still gets no escape codes.
    o.oEnv.erase("KADUSTDERRNOCOLOR");
    o.oEnv["KADUSTDERRDIR"] = oDir.Path();
    if (bTerminal) o.oEnv["KADUSTDERRTERMINAL"] = "1";
    const auto r = probe::Run(o);
    ASSERT_EQ(r.nStatus, 0);
    const std::string sPath = OnlyFile(oDir.Path());
    EXPECT_TRUE(std::filesystem::path(sPath).filename().string().starts_with("batch_probe-"));
    const std::string sLog = probe::ReadFile(sPath);
    EXPECT_TRUE(sLog.starts_with("WOQ001N-")) << sLog.substr(0, 40);
    EXPECT_TRUE(Contains(sLog, "Program ended with RC=0 (Success)\n"));
    EXPECT_FALSE(Contains(sLog, "\033["));
    // When the log goes to a file, standard error first gets this line naming the file.
    const std::string sFirst = "Variable KADUSTDERRDIR set. Writing to '" + sPath + "'\n";
    if (bTerminal) {
      EXPECT_TRUE(r.sErr.starts_with(sFirst));
      EXPECT_TRUE(Contains(r.sErr, "Program ended with RC=0 (Success)"));
    } else {
      // Standard error is no regular file here, so only the colour codes join it.
      std::string sRest = r.sErr.substr(std::min(r.sErr.size(), sFirst.size()));
      // Each colour sequence beginning ESC [0;3 is erased six bytes at a time; nothing else may
      // remain after the first line.
      for (size_t n; (n = sRest.find("\033[0;3")) != std::string::npos;) sRest.erase(n, 6);
      EXPECT_EQ(r.sErr.substr(0, sFirst.size()), sFirst);
      EXPECT_EQ(sRest, "");
    }
  }
}

TEST(LogPlacement, KADUINETDNamesThePeerOfStandardInput) {
  const int nListen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(nListen, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)), 0);
  ASSERT_EQ(listen(nListen, 1), 0);
  socklen_t nLen = sizeof(oAddr);
  // Port 0 let the system choose a port; getsockname reads it back so the client can connect.
  getsockname(nListen, reinterpret_cast<sockaddr*>(&oAddr), &nLen);
  const int nClient = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(nClient, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)), 0);
  const int nServer = accept(nListen, nullptr, nullptr);
  sockaddr_in oPeer{};
  nLen = sizeof(oPeer);
  // The client's own address and port are what the probe sees as the peer of its standard input.
  getsockname(nClient, reinterpret_cast<sockaddr*>(&oPeer), &nLen);
  auto o = Plain();
  o.oEnv["KADUINETD"] = "1";
  // The accepted socket becomes the probe's standard input.
  o.nInputFd = nServer;
  const auto r = probe::Run(o);
  close(nServer);
  close(nClient);
  close(nListen);
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_TRUE(Contains(r.sErr, "I-") && Contains(r.sErr, "Running under inetd. Connection from 127.0.0.1:" +
                                                             std::to_string(ntohs(oPeer.sin_port)) + "\n"))
      << r.sErr;
}

TEST(ControlC, ABlockedReadEndsWithTheNoticeAndStatusOne) {
  int aPipe[2];
  // The write end stays open and unused, so the probe's read blocks until the signal.
  ASSERT_EQ(pipe(aPipe), 0);
  auto o = Plain();
  o.oEnv["PROBE_BLOCK"] = "1";
  o.nInputFd = aPipe[0];
  std::chrono::steady_clock::time_point tSent;
  o.onRunning = [&](pid_t pid, const std::string& sErrPath) {
    // Waits up to ten seconds for the probe to log that it is waiting, so the signal arrives while
    // it reads.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Contains(probe::ReadFile(sErrPath), "Waiting for input") && std::chrono::steady_clock::now() < tEnd)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the read
    tSent = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
  };
  // The limit covers the ten-second wait above plus one second for the run.
  const auto r = probe::Run(o, std::chrono::milliseconds(1000 + 10000));
  const auto nTook = std::chrono::steady_clock::now() - tSent;
  close(aPipe[0]);
  close(aPipe[1]);
  EXPECT_EQ(r.nStatus, 1);
  // Timed from the signal: the blocked read must end within one second.
  EXPECT_LT(nTook, std::chrono::seconds(1));
  EXPECT_TRUE(Contains(r.sErr, "WOQ001I-")) << r.sErr;
  EXPECT_TRUE(Contains(r.sErr, "Control-C Entered Program Terminating\n"));
  // The interrupted run skips the normal completion line.
  EXPECT_FALSE(Contains(r.sErr, "Program Complete"));
}

// The file sets a prefix and suffix for standard output, a syslog section, and filters, one of
// which suppresses lines matching "first *".
TEST(Configuration, PrefixSuffixAndFilters) {
  probe::TempDir oDir;
  probe::WriteFile(oDir.File("probe.cfg"),
                   "options = {\n"
                   "  stdout = { prefix = \"<html>~<body>\"; suffix = \"</body>~</html>\"; };\n"
                   "  syslog = { enable = false; facility = \"LOCAL3\"; };\n"
                   "  filters = ( { nofilter = \"x\"; }, { filter = \"first *\"; } );\n"
                   "};\n");
  auto o = Plain();
  o.oEnv["PROBE_CONFIG"] = oDir.File("probe.cfg");
  o.oEnv["PROBE_ERRORS"] = "trouble";
  o.oEnv["PROBE_SHOWMESSAGE"] = "1";
  o.oEnv["PROBE_RESULT"] = "1";
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
  // Standard output gets only the prefix and suffix, with each "~" written as a newline.
  EXPECT_EQ(r.sOut, "<html>\n<body>\n</body>\n</html>\n");
  EXPECT_TRUE(Contains(r.sErr, "Reading Config File " + oDir.File("probe.cfg")));
  EXPECT_TRUE(Contains(r.sErr, "start=1"));
  // Written once only: as the exit message, not as a line of its own.
  EXPECT_EQ(r.sErr.find("first trouble"), r.sErr.rfind("first trouble"));
  EXPECT_TRUE(Contains(r.sErr, "WOQ000E-"));
  EXPECT_TRUE(Contains(r.sErr, "second trouble"));
  // The suppressed first ERROR is still the exit message.
  EXPECT_TRUE(Contains(r.sErr, "message=first trouble\n"));
}

// A malformed file and a missing file both log an error, and start returns 0, but the run still
// ends with status 0.
TEST(Configuration, AnUnreadableFileIsAnErrorAndStartGivesZero) {
  probe::TempDir oDir;
  probe::WriteFile(oDir.File("bad.cfg"), "options = {\n  stdout = ;\n");
  for (const std::string& sFile : {oDir.File("bad.cfg"), oDir.File("missing.cfg")}) {
    auto o = Plain();
    o.oEnv["PROBE_CONFIG"] = sFile;
    const auto r = probe::Run(o);
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_TRUE(Contains(r.sErr, "E-")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "Load of config file failed: Line("));
    EXPECT_TRUE(Contains(r.sErr, "start=0"));
  }
}

// Joins the lines, each ended by a newline.
std::string Lines(std::initializer_list<std::string> o) {
  std::string s;
  for (const auto& l : o) s += l + "\n";
  return s;
}

// DOCBOOK makes the probe write three fragments into its working directory, so each run gets its
// own directory; xmllint then checks that each fragment parses.
TEST(DocBook, ThreeFragmentsThatParse) {
  const std::string sNs = "xmlns=\"http://docbook.org/ns/docbook\" version=\"5.0\"";
  for (const bool bNoArgs : {false, true}) {
    SCOPED_TRACE(bNoArgs ? "no options" : "options");
    probe::TempDir oDir;
    auto o = Plain();
    o.oEnv["DOCBOOK"] = "1";
    if (bNoArgs) o.oEnv["PROBE_NOARGS"] = "1";
    o.sDirectory = oDir.Path();
    ASSERT_EQ(probe::Run(o).nStatus, 0);
    for (const char* ps : {"_refnamediv.xml", "_refsynopsisdiv.xml", "_options.xml"}) {
      const std::string sCommand = "xmllint --noout " + oDir.File(std::string("batch_probe") + ps) + " 2>&1";
      EXPECT_EQ(std::system(sCommand.c_str()), 0) << ps;
    }
    EXPECT_EQ(probe::ReadFile(oDir.File("batch_probe_refnamediv.xml")),
              Lines({"<refnamediv " + sNs + ">", "   <refname id=\"batch_probe.title\">batch_probe</refname>",
                     "   <refpurpose>Exercises the batch framework.</refpurpose>", "</refnamediv>"}));
    const std::string sSynopsis = probe::ReadFile(oDir.File("batch_probe_refsynopsisdiv.xml"));
    const std::string sOptions = probe::ReadFile(oDir.File("batch_probe_options.xml"));
    // With no options the synopsis and the option list are fixed texts with no namespace
    // attribute.
    if (bNoArgs) {
      EXPECT_EQ(sSynopsis, "<refsynopsisdiv>\n   <para>This program expects no arguments</para>\n</refsynopsisdiv>\n");
      EXPECT_EQ(sOptions, "<refsect1>\n   <title>Options</title>\n   <para>This program has no options.</para>\n"
                          "</refsect1>\n");
      continue;
    }
    EXPECT_TRUE(sSynopsis.starts_with(Lines({"<refsynopsisdiv " + sNs + ">", "   <cmdsynopsis>",
                                             "      <command>batch_probe</command>", "      <arg>-x</arg>",
                                             "      <arg>-q</arg>",
                                             "      <arg>-v <replaceable>option-v</replaceable></arg>"})))
        << sSynopsis;
    // The server option shows "logonstring" as its value, not the "option-" name other options
    // get.
    EXPECT_TRUE(Contains(sSynopsis, "\n      <arg>-S <replaceable>logonstring</replaceable></arg>\n"));
    EXPECT_TRUE(sSynopsis.ends_with("\n</cmdsynopsis>\n</refsynopsisdiv>\n"));
    EXPECT_TRUE(sOptions.starts_with(Lines(
        {"<refsect1 " + sNs + ">", "   <title>Options</title>",
         "   <para>The options which apply to the batch_probe command are:</para>", "   <variablelist>",
         "      <varlistentry>", "         <term><option>-x</option></term>",
         "         <listitem><para>A flag.</para></listitem>", "      </varlistentry>"})))
        << sOptions;
    // The server option's description is an XInclude of a shared file, not a list entry of its
    // own.
    EXPECT_TRUE(Contains(sOptions, "\n<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" "
                                   "href=\"../common/reference_option_server.xml\"/>\n"));
    EXPECT_TRUE(sOptions.ends_with("\n</variablelist>\n</refsect1>\n"));
  }
}

}  // namespace

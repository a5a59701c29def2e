// The password source: a literal, a prompt or a password file.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QEL/QELEnv.h"
#include "QEL/QELText.h"
#include "batch/framework/QELBatchInternal.h"

namespace {

// One byte of the buffer is kept back, so a copy of at most this length leaves the zeroed last
// byte as the terminator.
constexpr size_t kMaxPassword = sizeof(QELBATCH_PASSWORD::sPassword) - 1;

// Printable characters only, trimmed, into the buffer.
char* Clean(char* psRaw, QELBATCH_PASSWORD* pPassword) {
  // The scratch buffer matches the password buffer in size, so the cleaned text always fits the
  // final copy.
  std::array<char, sizeof(QELBATCH_PASSWORD::sPassword)> sPrintable{};
  QELStrPrintable(psRaw, sPrintable.data());
  const char* ps = QELStrTrim(sPrintable.data());
  // strncpy writes no terminator when the text reaches kMaxPassword, so this relies on GetPassword
  // having zeroed the buffer.
  std::strncpy(pPassword->sPassword, ps, kMaxPassword);
  return pPassword->sPassword;
}

char* FromFile(QELBATCH_CONTROL* p, const std::string& sPath, QELBATCH_PASSWORD* pPassword) {
  p->print(p, QELBATCH_PRINT_INFO, 1, "Getting password from Password File: %s", sPath.c_str());
  FILE* pFile = std::fopen(sPath.c_str(), "r");
  if (pFile == nullptr) {
    std::array<char, 256> sError{};
    p->print(p, QELBATCH_PRINT_ERROR, 1, "Failed to open Password File: %s",
             strerror_r(errno, sError.data(), sError.size()));
    return nullptr;
  }
  std::array<char, sizeof(QELBATCH_PASSWORD::sPassword)> sLine{};
  // Only the first line is read, at most one character less than the buffer. An empty or
  // unreadable file gives an empty password, not a failure.
  if (std::fgets(sLine.data(), static_cast<int>(sLine.size()), pFile) == nullptr) sLine[0] = '\0';
  std::fclose(pFile);
  char* ps = Clean(sLine.data(), pPassword);
  // The raw line is wiped once copied, so the stack keeps no plain copy.
  explicit_bzero(sLine.data(), sLine.size());
  p->print(p, QELBATCH_PRINT_INFO, 1, "Password obtained OK");
  return ps;
}

}  // namespace

namespace qelbatch {

// The path picks the source: "-" followed by the password itself, "+" to prompt, a file path, or
// empty to build a file path from KADUPWPATH and the user. The fourth argument is not used.
char* GetPassword(QELBATCH_CONTROL* p, const char* psUser, const char* psPath, const char*,
                  QELBATCH_PASSWORD* pPassword) {
  // Zeroing first gives every branch a terminated result.
  std::memset(pPassword->sPassword, 0, sizeof(pPassword->sPassword));
  if (psPath == nullptr) psPath = "";
  if (psUser == nullptr) psUser = "";
  if (psPath[0] == '-') {
    // A literal is taken as written, without cleaning, so "-abc" gives "abc".
    std::strncpy(pPassword->sPassword, psPath + 1, kMaxPassword);
    return pPassword->sPassword;
  }
  if (psPath[0] == '+') {
    std::array<char, sizeof(QELBATCH_PASSWORD::sPassword)> sAnswer{};
    // getpass reads from the terminal without echo; a NULL answer leaves the buffer empty.
    if (const char* ps = getpass("Password: "); ps != nullptr) std::strncpy(sAnswer.data(), ps, kMaxPassword);
    char* psResult = Clean(sAnswer.data(), pPassword);
    explicit_bzero(sAnswer.data(), sAnswer.size());
    return psResult;
  }
  std::string sFile = psPath;
  if (sFile.empty()) {
    p->print(p, QELBATCH_PRINT_INFO, 1,
             "Password value is empty so checking for environment variable (KADUPWPATH)");
    if (const char* psDirectory = QELGetEnv("KADUPWPATH"); psDirectory != nullptr) {
      // With KADUPWPATH=/x and user "bob" the file is "/x/bob", cut to 4095 characters.
      sFile = (std::string(psDirectory) + "/" + psUser).substr(0, 4095);
      p->print(p, QELBATCH_PRINT_INFO, 1, "Password value set from environment to: %s", sFile.c_str());
    } else {
      // Without the variable, a fixed directory plus the user name is used, and this is logged as
      // a warning.
      sFile = std::string("/etc/velmorand/pw/") + psUser;
      p->print(p, QELBATCH_PRINT_WARNING, 1, "No password file passed, defaulting to: %s", sFile.c_str());
    }
  }
  return FromFile(p, sFile, pPassword);
}

}  // namespace qelbatch

// Asking for a value the command line left empty.
#include "KADU10VerifyInput.h"

#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace {

constexpr int kMaxPrompts = 1000;  // bounds a terminal that answers only blanks

// Turns the terminal's echo off for its lifetime when the stream is one.
class EchoOff {
 public:
  EchoOff(FILE* pIn, bool bSecret) : nFD_(fileno(pIn)) {
    if (!bSecret || !isatty(nFD_) || tcgetattr(nFD_, &oSaved_) != 0) return;
    struct termios o = oSaved_;
    o.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    bRestore_ = tcsetattr(nFD_, TCSAFLUSH, &o) == 0;
  }
  ~EchoOff() {
    if (bRestore_) tcsetattr(nFD_, TCSAFLUSH, &oSaved_);
  }
  bool Active() const { return bRestore_; }

 private:
  int nFD_;
  struct termios oSaved_ = {};
  bool bRestore_ = false;
};

// Keeps only the printable characters, the line end included.
void KeepPrintable(char* ps) {
  size_t nWrite = 0;
  for (size_t n = 0; ps[n] != '\0'; ++n)
    if (std::isprint(static_cast<unsigned char>(ps[n]))) ps[nWrite++] = ps[n];
  ps[nWrite] = '\0';
}

}  // namespace

const char* VerifyInput(const char* psValue, const char* psName, char* psBuffer, int bInteractive, int bSecret,
                        FILE* pIn, FILE* pOut) {
  if (psValue != nullptr && psValue[0] != '\0') return psValue;
  if (!bInteractive) return nullptr;
  for (int n = 0; n < kMaxPrompts; ++n) {
    psBuffer[0] = '\0';
    bool bRead;
    {
      // Echo goes off before the prompt shows: its flush would otherwise
      // drop an answer typed as soon as the prompt appeared.
      EchoOff oEcho(pIn, bSecret);
      std::fprintf(pOut, "Please enter a value for %s (or EXIT): ", psName);
      std::fflush(pOut);
      bRead = std::fgets(psBuffer, static_cast<int>(KADU10_INPUTSIZE), pIn) != nullptr;
      if (oEcho.Active()) std::fputc('\n', pOut);  // the unechoed line end
    }
    if (!bRead) return nullptr;
    if (std::strchr(psBuffer, '\n') == nullptr) {  // drop the rest of a long line
      for (int c = std::fgetc(pIn); c != EOF && c != '\n'; c = std::fgetc(pIn)) {
      }
    }
    KeepPrintable(psBuffer);
    if (strcasecmp(psBuffer, "EXIT") == 0) return nullptr;
    if (psBuffer[0] != '\0') return psBuffer;
  }
  return nullptr;
}

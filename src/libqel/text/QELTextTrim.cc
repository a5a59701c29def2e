#include <cstring>

#include "QEL/QELText.h"

namespace {

// Read as signed, so bytes 0x80-0xFF count as blanks too: trailing bytes
// of a foreign encoding are cut with the spaces.
bool IsBlank(char c) { return static_cast<signed char>(c) <= 0x20; }

}  // namespace

char* QELStrTrimRight(char* psText) {
  if (psText == nullptr) return psText;
  size_t n = std::strlen(psText);
  while (n > 0 && IsBlank(psText[n - 1])) --n;
  psText[n] = '\0';
  return psText;
}

char* QELStrTrimLeft(char* psText) {
  if (psText == nullptr) return psText;
  size_t nSkip = 0;
  while (psText[nSkip] != '\0' && IsBlank(psText[nSkip])) ++nSkip;
  if (nSkip > 0) std::memmove(psText, psText + nSkip, std::strlen(psText + nSkip) + 1);
  return psText;
}

char* QELStrTrim(char* psText) { return QELStrTrimLeft(QELStrTrimRight(psText)); }

char* QELStrTrimAtFirst(char* psText, const char* psTerminators) {
  if (psText == nullptr || psTerminators == nullptr) return nullptr;
  for (const char* t = psTerminators; *t != '\0'; ++t) {
    char* p = std::strchr(psText, *t);
    if (p != nullptr) {
      *p = '\0';
      return p;
    }
  }
  return nullptr;
}

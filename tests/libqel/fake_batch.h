// A batch record whose print captures the messages of library objects.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "QEL/QELBatch.h"

// One print call as the record saw it: type, message number and formatted text; the defaulted
// equality lets tests compare whole expected lists.
struct CapturedMessage {
  int nType;
  int nID;
  std::string sText;
  bool operator==(const CapturedMessage&) const = default;
};

// CapturePrint ignores the record it is given, so every FakeBatch shares this single list.
inline std::vector<CapturedMessage> g_capturedMessages;

// vsnprintf formats into a fixed 2048-byte buffer, so longer texts are cut to 2047 characters.
// Each call is appended in order and reports success with 1.
inline int CapturePrint(QELBATCH_CONTROL*, int nType, int nID, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  char sText[2048];
  std::vsnprintf(sText, sizeof(sText), psFormat, args);
  va_end(args);
  g_capturedMessages.push_back({nType, nID, sText});
  return 1;
}

// One at a time: constructing it clears the captured messages.
class FakeBatch {
 public:
  FakeBatch() {
    g_capturedMessages.clear();
    o_.print = CapturePrint;
  }
  QELBATCH_CONTROL* get() { return &o_; }
  const std::vector<CapturedMessage>& messages() const { return g_capturedMessages; }
  std::vector<std::string> texts() const {
    std::vector<std::string> v;
    for (const auto& m : g_capturedMessages) v.push_back(m.sText);
    return v;
  }
  void clear() { g_capturedMessages.clear(); }

 private:
  // Value-initialised, so every member except print starts zeroed.
  QELBATCH_CONTROL o_{};
};

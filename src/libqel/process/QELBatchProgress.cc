// Progress points of long runs.
#include "QEL/QELBatchProgress.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "QEL/QELBatch.h"
#include "QEL/QELEnv.h"
#include "QEL/QELText.h"

namespace {

constexpr int kMessageID = 0;

// A name as long as the field leaves no terminator; NameLength's strnlen and the %.*s formats
// handle that.
void SetName(char (&sField)[QELBATCHPROGRESS_NAME_SIZE], std::string_view sName) {
  std::memset(sField, 0, sizeof(sField));
  std::memcpy(sField, sName.data(), std::min(sName.size(), sizeof(sField)));
}

int NameLength(const char (&sField)[QELBATCHPROGRESS_NAME_SIZE]) {
  return static_cast<int>(strnlen(sField, sizeof(sField)));
}

// A float too large for the duration text would overflow the conversion.
uint64_t WholeSeconds(float fSeconds) {
  // The negated test also sends NaN to 0, and any value of 2^64 or more is clamped instead of
  // being converted.
  if (!(fSeconds > 0.0f)) return 0;
  if (fSeconds >= 0x1p64f) return UINT64_MAX;
  return static_cast<uint64_t>(fSeconds);
}

void PrintProgress(const QELBATCHPROGRESS_CONTROL* p, time_t tNow) {
  // The absolute difference, so a counter that wrapped or went down still prints a positive count.
  const uint64_t nSince =
      p->nCounter >= p->nCounterLastMesage ? p->nCounter - p->nCounterLastMesage : p->nCounterLastMesage - p->nCounter;
  const uint64_t nElapsed = tNow > p->tStart ? static_cast<uint64_t>(tNow - p->tStart) : 0;
  std::array<char, 64> sCount{}, sSince{};
  QELInt2StringR(p->nCounter, sCount.data(), sCount.size(), static_cast<uint32_t>(p->nIntegerFlags));
  QELInt2StringR(nSince, sSince.data(), sSince.size(), static_cast<uint32_t>(p->nIntegerFlags));
  const std::string sElapsed = QELInt2Duration(nElapsed);  // one static buffer: copy before the next call
  QELBATCH_CONTROL* b = p->pBatch;
  const float fElapsed = static_cast<float>(nElapsed);
  // For example, counter 250 with goal 1000 gives 25%; after 60 s elapsed, the remaining time is
  // 60*100/25-60 = 180 s.
  const float fPercent = p->nGoal ? static_cast<float>(p->nCounter) / static_cast<float>(p->nGoal) * 100.0f : 0.0f;
  if (p->nGoal && fPercent > 0.0f) {
    const std::string sRemaining = QELInt2Duration(WholeSeconds(fElapsed * 100.0f / fPercent - fElapsed));
    b->print(b, QELBATCH_PRINT_NOTICE, kMessageID,
             "[%.*s] Progress point: %s %.*s processed in %s. %s in the last %u seconds (%2.2f%% complete. %s "
             "remaining)",
             NameLength(p->sTask), p->sTask, sCount.data(), NameLength(p->sNoun), p->sNoun, sElapsed.c_str(),
             sSince.data(), p->nSeconds, static_cast<double>(fPercent), sRemaining.c_str());
    return;
  }
  // nSeconds is nonzero here, because ClickAt prints only when it is.
  const float fRate = static_cast<float>(nSince) / static_cast<float>(p->nSeconds);
  const float fAverage = nElapsed ? static_cast<float>(p->nCounter) / fElapsed : 0.0f;
  b->print(b, QELBATCH_PRINT_NOTICE, kMessageID,
           "[%.*s] Progress point: %s %.*s processed in %s. %s in the last %u seconds (%.2f/second - "
           "%.2f/second-average)",
           NameLength(p->sTask), p->sTask, sCount.data(), NameLength(p->sNoun), p->sNoun, sElapsed.c_str(),
           sSince.data(), p->nSeconds, static_cast<double>(fRate), static_cast<double>(fAverage));
}

}  // namespace

int QELBatchProgress_Init(QELBATCHPROGRESS_CONTROL* p, QELBATCH_CONTROL* pBatch, uint32_t nSeconds) {
  std::memset(p, 0, sizeof(*p));
  p->pBatch = pBatch;
  p->nSeconds = nSeconds;
  SetName(p->sTask, "Main-Task");
  SetName(p->sNoun, "items");
  p->click = QELBatchProgress_Click;
  // Any value of the variable, even an empty one, silences the printing.
  if (QELGetEnv("KADUPROGRESSDISABLE")) p->bSilent = 1;
  return 1;
}

int QELBatchProgress_Click(QELBATCHPROGRESS_CONTROL* p, uint64_t nItems) {
  return QELBatchProgress_ClickAt(p, nItems, time(nullptr));
}

int QELBatchProgress_ClickAt(QELBATCHPROGRESS_CONTROL* p, uint64_t nItems, time_t tNow) {
  p->nCounter += nItems;
  // The first click starts the clock and the interval, and it never prints.
  if (p->tStart == 0) p->tStart = tNow;
  if (p->tLastMessage == 0) {
    p->tLastMessage = tNow;
    return 0;
  }
  // A message needs strictly more than nSeconds since the last one: with nSeconds 60 and the last
  // message at 100, nothing prints before 161.
  if (tNow - p->tLastMessage <= static_cast<time_t>(p->nSeconds)) return 0;
  const bool bPrint = p->nSeconds != 0 && p->pBatch && !p->bSilent;
  if (bPrint) PrintProgress(p, tNow);
  // Updated even when nothing printed, so a silent or batch-less run still moves on to the next
  // interval.
  p->tLastMessage = tNow;
  p->nCounterLastMesage = p->nCounter;
  return bPrint ? 1 : 0;
}

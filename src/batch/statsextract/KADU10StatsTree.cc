// The extract's tree and its files.
#include "batch/statsextract/KADU10StatsTree.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "QEL/QELBatch.h"
#include "QEL/QELText.h"

namespace kadustats {

namespace {

// Keeps a vector sorted by four-byte ID through binary search and inserts a missing ID at its
// sorted place; an insertion can move the elements, so earlier references into the same vector go
// stale.
template <typename Node>
Node& FindNode(std::vector<Node>& oNodes, const char* psID) {
  auto it = std::lower_bound(oNodes.begin(), oNodes.end(), psID,
                             [](const Node& o, const char* ps) { return std::strncmp(o.sID, ps, 4) < 0; });
  if (it != oNodes.end() && std::strncmp(it->sID, psID, 4) == 0) return *it;
  // Value-initialized, so sID starts as zeros and the counters take their defaults.
  Node oNew{};
  std::memcpy(oNew.sID, psID, 4);
  return *oNodes.insert(it, std::move(oNew));
}

// Notes come from clients: a control character could start a forged line.
void Blank(char* psText, size_t nLength) {
  for (size_t i = 0; i < nLength && psText[i] != '\0'; ++i)
    if (static_cast<unsigned char>(psText[i]) < 0x20 || psText[i] == 0x7F) psText[i] = ' ';
}

}  // namespace

Extract::~Extract() {
  // Closes whatever is still open; close errors are not reported here, only by Finish and
  // WriteCustomerSet.
  for (auto& p : oCustomers_)
    if (p->pFile != nullptr) std::fclose(p->pFile);
}

Media& Extract::FindMedia(Customer& oCustomer, const char* psID) { return FindNode(oCustomer.oMedia, psID); }
Repository& Extract::FindRepository(Media& oMedia, const char* psID) {
  return FindNode(oMedia.oRepositories, psID);
}
Target& Extract::FindTarget(Repository& oRepository, const char* psID) {
  return FindNode(oRepository.oTargets, psID);
}

Customer& Extract::FindCustomer(const char* psID) {
  // Customers are held through unique_ptr, so an insertion moves only pointers and references to
  // customers stay valid.
  auto it = std::lower_bound(oCustomers_.begin(), oCustomers_.end(), psID,
                             [](const auto& p, const char* ps) { return std::strncmp(p->sID, ps, 4) < 0; });
  if (it != oCustomers_.end() && std::strncmp((*it)->sID, psID, 4) == 0) return **it;
  auto pNew = std::make_unique<Customer>();
  std::memcpy(pNew->sID, psID, 4);
  Customer& o = **oCustomers_.insert(it, std::move(pNew));
  // A new customer's file is created at once, so its C line is the first line written to it.
  Create(o);
  return o;
}

// Under a low descriptor limit the other customers' files give way.
FILE* Extract::Open(const char* psPath, const char* psMode) {
  // When descriptors run out, every other customer file is closed and the open is tried once more;
  // Reopen brings the closed files back in append mode when they are next written.
  FILE* pFile = std::fopen(psPath, psMode);
  if (pFile == nullptr && (errno == EMFILE || errno == ENFILE)) {
    CloseOthers(nullptr);
    pFile = std::fopen(psPath, psMode);
  }
  return pFile;
}

// Closing flushes, so a failed close marks the customer failed; bCreated stays set so Reopen can
// append later.
void Extract::CloseOthers(const Customer* pKeep) {
  for (auto& p : oCustomers_) {
    if (p.get() == pKeep || p->pFile == nullptr) continue;
    if (std::fclose(p->pFile) != 0) p->bFailed = true;
    p->pFile = nullptr;
  }
}

void Extract::Create(Customer& o) {
  // The file name is built from QELStrSafe's copy of the ID, freed right after formatting; a null
  // result ends the program.
  char* psSafe = QELStrSafe(o.sID, strnlen(o.sID, 4));
  if (psSafe == nullptr) {
    pBatch_->print(pBatch_, QELBATCH_PRINT_ERROR, 0, "Out of memory");
    pBatch_->exit(pBatch_, 1);
  }
  const bool bDirectory = oOptions_.psDirectory != nullptr && *oOptions_.psDirectory != '\0';
  // The path is "<directory>/<ID>.vlstats", or "<ID>.vlstats" in the current directory when no
  // directory was given.
  const int n = bDirectory ? std::snprintf(o.sPath, sizeof(o.sPath), "%s/%s.vlstats", oOptions_.psDirectory, psSafe)
                           : std::snprintf(o.sPath, sizeof(o.sPath), "%s.vlstats", psSafe);
  std::free(psSafe);
  pBatch_->print(pBatch_, QELBATCH_PRINT_INFO, 0, "Opening output file: %s", o.sPath);
  // A truncated path is never opened; errno is set so the warning below says the name is too long.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(o.sPath)) {
    errno = ENAMETOOLONG;
  } else {
    o.pFile = Open(o.sPath, "w+");
  }
  if (o.pFile == nullptr) {
    pBatch_->print(pBatch_, QELBATCH_PRINT_WARNING, 0, "Error opening file: %s: %s", o.sPath, std::strerror(errno));
    o.bFailed = true;
  }
  // Only a file that opened may be reopened; after a failed create the customer's lines are still
  // counted but never written.
  o.bCreated = o.pFile != nullptr;
  Write(o, "C%-4.*s\n", 4, o.sID);
}

bool Extract::Reopen(Customer& o) {
  if (o.pFile != nullptr) return true;
  if (!o.bCreated || o.bFailed) return false;
  o.pFile = Open(o.sPath, "a");
  if (o.pFile == nullptr) {
    pBatch_->print(pBatch_, QELBATCH_PRINT_WARNING, 0, "Error opening file: %s: %s", o.sPath, std::strerror(errno));
    o.bFailed = true;
  }
  return o.pFile != nullptr;
}

// Formats one line and counts it before trying to write, so the record and byte counts in the
// closing report include lines that could not be written.
void Extract::Write(Customer& o, const char* psFormat, ...) {
  char sLine[1024];
  va_list args;
  va_start(args, psFormat);
  const int n = std::vsnprintf(sLine, sizeof(sLine), psFormat, args);
  va_end(args);
  // A negative result counts as 0 bytes, and output past 1023 bytes is cut to what vsnprintf
  // stored, e.g. 1500 becomes 1023.
  const size_t nLength = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(sLine) - 1);
  ++o.nLines;
  o.nBytes += static_cast<uint32_t>(nLength);
  if (!Reopen(o)) return;
  if (std::fwrite(sLine, 1, nLength, o.pFile) != nLength) {
    pBatch_->print(pBatch_, QELBATCH_PRINT_WARNING, 0, "Error writing file: %s: %s", o.sPath, std::strerror(errno));
    o.bFailed = true;
  }
}

void Extract::WriteNote(Customer& o, const char* psMedia, const char* psVolume, uint32_t nCategory,
                        uint32_t nQuantity, const char* psNote) {
  char sNote[64];
  // Exactly 64 bytes are copied from the record; the %.*s below stops at a NUL or after those 64.
  std::memcpy(sNote, psNote, sizeof(sNote));
  Blank(sNote, sizeof(sNote));
  Write(o, "J%-4.*s%-10.*s%s%6.6d%6.6d%.*s\n", 4, psMedia, 10, psVolume, sDate_, static_cast<int>(nCategory),
        static_cast<int>(nQuantity), static_cast<int>(sizeof(sNote)), sNote);
}

void Extract::WriteDailySet(const char* psDay) {
  // sDate_ holds eight digits and a NUL; longer text would be cut.
  std::snprintf(sDate_, sizeof(sDate_), "%s", psDay);
  WriteSet(false);
}

void Extract::WriteFinalSet() {
  // The final set is dated with eight zeros.
  std::snprintf(sDate_, sizeof(sDate_), "%s", "00000000");
  WriteSet(true);
}

void Extract::WriteSet(bool bFinal) {
  for (auto& p : oCustomers_) WriteCustomerSet(*p, bFinal);
}

void Extract::WriteCustomerSet(Customer& o, bool bFinal) {
  // Only daily sets write R lines: one per category with a nonzero counter, its code in two hex
  // digits; the counters are then cleared for the next day.
  if (!bFinal) {
    for (int nCode = 0; nCode < 256; ++nCode)
      if (o.nCounters[nCode] != 0) Write(o, "R%2.2X%s%6.6d\n", nCode, sDate_, static_cast<int>(o.nCounters[nCode]));
    std::fill(std::begin(o.nCounters), std::end(o.nCounters), 0);
  }
  for (Media& m : o.oMedia) {
    // Each media, repository and target sequence number is written and then incremented, so the
    // first set shows 0 and each later set one more.
    Write(o, "I%-4.*s%s%6.6d%6.6d\n", 4, m.sID, sDate_, static_cast<int>(m.nInventory), static_cast<int>(m.nSequence));
    ++m.nSequence;
    for (Repository& r : m.oRepositories) {
      // The final set reports the running total instead of the day; e.g. days of 3 and 5 give S
      // lines of 3 and 5, then 8 in the final set.
      const int nCount = static_cast<int>(bFinal ? r.nTotal : r.nDay);
      Write(o, "S%-4.*s%-4.*s%s%6.6d%6.6d\n", 4, m.sID, 4, r.sID, sDate_, nCount, static_cast<int>(r.nSequence));
      Write(o, "H%-4.*s%-4.*s%s%6.6d%6.6d\n", 4, m.sID, 4, r.sID, sDate_, static_cast<int>(r.nHighestSlot),
            static_cast<int>(r.nSequence));
      ++r.nSequence;
      r.nTotal += r.nDay;
      r.nDay = 0;
      for (Target& t : r.oTargets) {
        // Moves follow the same scheme: daily counts in the daily sets, the running sum in the
        // final set.
        const int nMoves = static_cast<int>(bFinal ? t.nRunning : t.nDay);
        Write(o, "M%-4.*s%-4.*s%-4.*s%s%6.6d%6.6d\n", 4, m.sID, 4, t.sID, 4, r.sID, sDate_, nMoves,
              static_cast<int>(t.nSequence));
        ++t.nSequence;
        t.nRunning += t.nDay;
        t.nDay = 0;
      }
    }
  }
  // Only the final set of a customer with media drops the tree and closes the file; customers
  // without media keep their files for Finish.
  if (!bFinal || o.oMedia.empty()) return;
  o.oMedia.clear();
  o.oMedia.shrink_to_fit();
  pBatch_->print(pBatch_, QELBATCH_PRINT_INFO, 0, "Closing output file: %s (records=%d,bytes=%d)", o.sPath,
                 static_cast<int>(o.nLines), static_cast<int>(o.nBytes));
  if (o.pFile != nullptr && std::fclose(o.pFile) != 0) {
    pBatch_->print(pBatch_, QELBATCH_PRINT_WARNING, 0, "Error writing file: %s: %s", o.sPath, std::strerror(errno));
    o.bFailed = true;
  }
  o.pFile = nullptr;
  o.bCreated = false;  // nothing more goes to it
}

// Flushes each open file and checks its error flag; the result is false when any customer failed
// at any point, not only here.
bool Extract::Finish() {
  bool bOK = true;
  for (auto& p : oCustomers_) {
    // Files of customers without media stay open: only their buffers go out.
    if (p->pFile != nullptr && (std::fflush(p->pFile) != 0 || std::ferror(p->pFile))) {
      pBatch_->print(pBatch_, QELBATCH_PRINT_WARNING, 0, "Error writing file: %s: %s", p->sPath,
                     std::strerror(errno));
      p->bFailed = true;
    }
    if (p->bFailed) bOK = false;
  }
  return bOK;
}

}  // namespace kadustats

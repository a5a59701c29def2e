#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QEL/QELBatch.h"
#include "QEL/QELFile.h"
#include "QEL/QELMap.h"
#include "QEL/QELText.h"
#include "text/QELLineReader.h"

namespace {

constexpr size_t LineSize = 1024;
constexpr char KeyDelimiters[] = "= \t";

struct MapLine {
  std::string_view sKey;
  char* psValue = nullptr;  // points into the line, trimmed
};

// The key is the first token; the value is what follows the one delimiter
// that ended it. False for comments, empty lines and lines without a token.
bool ParseLine(char* psLine, MapLine& o) {
  if (psLine[0] == '#') return false;
  psLine[std::strcspn(psLine, "\r\n")] = '\0';
  char* psKey = psLine + std::strspn(psLine, KeyDelimiters);
  if (*psKey == '\0') return false;
  const size_t nKey = std::strcspn(psKey, KeyDelimiters);
  o.sKey = std::string_view(psKey, nKey);
  o.psValue = QELStrTrim(psKey[nKey] == '\0' ? psKey + nKey : psKey + nKey + 1);
  return true;
}

char* Copy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

bool Store(QELMAP_STRING2STRING& row, const MapLine& o) {
  char* psKey = Copy(o.sKey);
  char* psValue = Copy(o.psValue);
  if (psKey == nullptr || psValue == nullptr) {
    std::free(psKey);
    std::free(psValue);
    return false;
  }
  row.psKey = psKey;
  row.psValue = psValue;
  return true;
}

enum class LoadResult { Loaded, OutOfMemory, TooMany, ReadFailed };

LoadResult ReadRows(FILE* pFile, QELMAP_STRING2STRING* pTable, uint32_t nMax, uint32_t& nLoaded) {
  char sLine[LineSize];
  bool bCut = false;
  // An overlong line keeps its first LineSize - 1 characters; its rest is
  // not read as an entry of its own.
  while (QELReadLine(pFile, sLine, sizeof(sLine), &bCut)) {
    MapLine o;
    if (!ParseLine(sLine, o)) continue;
    if (nLoaded == nMax) return LoadResult::TooMany;
    if (!Store(pTable[nLoaded], o)) return LoadResult::OutOfMemory;
    ++nLoaded;
  }
  // The end of the lines may be a read error (a directory, a failing disk):
  // a map cut short there must not pass for the whole file.
  return std::ferror(pFile) ? LoadResult::ReadFailed : LoadResult::Loaded;
}

void PrintListing(QELBATCH_CONTROL* pBatch, const QELMAP_STRING2STRING* pTable) {
  pBatch->print(pBatch, QELBATCH_PRINT_INFO, 0, "---Listing items:");
  for (unsigned i = 0; pTable[i].psKey != nullptr; ++i) {
    pBatch->print(pBatch, QELBATCH_PRINT_INFO, 0, "------%6.6u: Key(%s)", i + 1, pTable[i].psKey);
    if (pTable[i].psValue != nullptr && *pTable[i].psValue != '\0')
      pBatch->print(pBatch, QELBATCH_PRINT_INFO, 0, "------%6.6u: Value(%s)", i + 1, pTable[i].psValue);
  }
}

}  // namespace

int QELMap_String2String_Load(const char* psFileName, const char* psDescription, QELBATCH_CONTROL* pBatch,
                              QELMAP_STRING2STRING* pTable, uint32_t nItems) {
  if (pTable == nullptr) return 0;
  std::memset(pTable, 0, sizeof(*pTable) * nItems);
  if (nItems <= 1) return 0;
  if (psFileName == nullptr || *psFileName == '\0') return 0;
  const bool bList = psFileName[0] == '-';
  QELFILE_CONTROL oFile;
  QELFILE_Init(&oFile, pBatch);
  if (oFile.fopen(&oFile, bList ? psFileName + 1 : psFileName, "r", psDescription) == nullptr) return 0;

  uint32_t nLoaded = 0;
  const LoadResult eResult = ReadRows(oFile.pFile, pTable, nItems - 1, nLoaded);
  const int nReadError = errno;
  oFile.fclose(&oFile);
  switch (eResult) {
    case LoadResult::OutOfMemory:
      QELMap_String2String_UnLoad(pTable);
      return 0;
    case LoadResult::ReadFailed:
      QELMap_String2String_UnLoad(pTable);
      if (pBatch) {
        char sError[256];
        pBatch->print(pBatch, QELBATCH_PRINT_ERROR, 0, "Error reading file: %s",
                      strerror_r(nReadError, sError, sizeof(sError)));
      }
      return 0;
    case LoadResult::TooMany:
      if (pBatch)
        pBatch->print(pBatch, QELBATCH_PRINT_ERROR, 0, "You have exceeded the maximum allowable map items of %u",
                      nItems - 1);
      return 0;
    case LoadResult::Loaded:
      break;
  }
  if (pBatch) {
    pBatch->print(pBatch, QELBATCH_PRINT_INFO, 0, "Total item(s) loaded into map=%u", nLoaded);
    if (bList) PrintListing(pBatch, pTable);
  }
  return 1;
}

int QELMap_String2String_UnLoad(QELMAP_STRING2STRING* pTable) {
  if (pTable == nullptr) return 0;
  for (QELMAP_STRING2STRING* p = pTable; p->psKey != nullptr; ++p) {
    // A loaded table owns these texts; they were allocated as writable copies.
    std::free(const_cast<char*>(p->psKey));
    std::free(const_cast<char*>(p->psValue));
    p->psKey = nullptr;
    p->psValue = nullptr;
  }
  return 0;
}

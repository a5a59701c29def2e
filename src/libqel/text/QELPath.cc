/*
 * Splits paths into directory and file parts at the last separator, and the directory keeps its
 * trailing separator: "a/b/c.txt" gives "a/b/" and "c.txt". Both functions copy through CopyCut,
 * which zero-fills the buffer and cuts to its size.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "QEL/QELText.h"

namespace {

// Copies at most nSize - 1 bytes into a zero-filled buffer.
void CopyCut(std::string_view s, char* psBuffer, size_t nSize) {
  std::memset(psBuffer, 0, nSize);
  std::memcpy(psBuffer, s.data(), std::min(s.size(), nSize - 1));
}

}  // namespace

int QELSplitPath(const char* psPath, const char** ppsDirectory, const char** ppsFile) {
  static char sDirectory[4096];
  static char sFile[4096];
  const std::string_view sPath = psPath != nullptr ? psPath : "";
  const size_t nSlash = sPath.rfind('/');
  // Without a slash the directory is "./". Results live in static buffers that the next call
  // overwrites.
  if (nSlash == std::string_view::npos) {
    CopyCut("./", sDirectory, sizeof(sDirectory));
    CopyCut(sPath, sFile, sizeof(sFile));
  } else {
    CopyCut(sPath.substr(0, nSlash + 1), sDirectory, sizeof(sDirectory));
    CopyCut(sPath.substr(nSlash + 1), sFile, sizeof(sFile));
  }
  if (ppsDirectory != nullptr) *ppsDirectory = sDirectory;
  if (ppsFile != nullptr) *ppsFile = sFile;
  return 1;
}

int QELGetPathFile(const char* psPath, char* psDirectory, char* psFile) {
  if (psPath == nullptr) return 0;
  const std::string_view sPath = psPath;
  size_t nSeparator = sPath.rfind('/');
  // A backslash is tried only when there is no slash. With neither, the whole path goes to
  // psDirectory and psFile is left untouched.
  if (nSeparator == std::string_view::npos) nSeparator = sPath.rfind('\\');
  if (nSeparator == std::string_view::npos) {
    if (psDirectory != nullptr) CopyCut(sPath, psDirectory, QEL_PATHFILE_SIZE);
    return 1;
  }
  if (psDirectory != nullptr) CopyCut(sPath.substr(0, nSeparator + 1), psDirectory, QEL_PATHFILE_SIZE);
  if (psFile != nullptr) CopyCut(sPath.substr(nSeparator + 1), psFile, QEL_PATHFILE_SIZE);
  return 1;
}

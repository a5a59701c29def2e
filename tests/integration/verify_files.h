// Debian's db5.3_verify over every database file of a home.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/KADU10DB.h"

namespace itest {

// What the tool said of file sName of sHome when it refused it (empty when
// it passes); bOwnOrder: the file's keys have an order the tool cannot know.
inline std::string VerifyFile(const std::string& sHome, const std::string& sName, bool bOwnOrder) {
  const std::string sCommand = "db5.3_verify -h '" + sHome + "'" + (bOwnOrder ? " -o " : " ") + sName + " 2>&1";
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (pPipe == nullptr) return "popen failed";
  std::string sOutput;
  char sBuffer[512];
  while (fgets(sBuffer, sizeof(sBuffer), pPipe) != nullptr) sOutput += sBuffer;
  if (pclose(pPipe) != 0) return sName + ": " + sOutput + "\n";
  return "";
}

// What the tool said of each file it refused (empty when all pass); the
// number of files it read in *pnFiles.
inline std::string VerifyHomeFiles(const std::string& sHome, size_t* pnFiles) {
  std::string sFailed;
  *pnFiles = 0;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[64];
    if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) continue;
    if (!std::filesystem::exists(sHome + "/" + sName)) continue;
    ++*pnFiles;
    // The day indexes have their own key order, which the tool cannot know.
    sFailed += VerifyFile(sHome, sName, nRow == 50 || nRow == 51);
  }
  return sFailed;
}

}  // namespace itest

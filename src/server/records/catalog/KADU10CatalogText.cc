/*
 * Turns catalog text fields into dictionary tokens and back, and splits and joins paths. Token 0
 * stands for empty text in both directions. KADU10CatalogTexts caches reverse look-ups in 32 slots
 * chosen by token modulo 32, and the latest token mapping to a slot replaces the one held there.
 */
#include "records/catalog/KADU10CatalogText.h"

#include <algorithm>
#include <cstring>

#include "records/attributes/KADU10Dictionary.h"

// strnlen is bounded by the field, so a full field with no NUL yields all 256 bytes.
std::string_view KADU10CatalogField(const char (&sField)[KADUCATALOG_TEXTSIZE]) {
  return std::string_view(sField, strnlen(sField, KADUCATALOG_TEXTSIZE));
}

// An empty text returns 0 without a look-up and never counts as a failure; a 0 from the look-up
// counts only when creating.
uint32_t KADU10CatalogToken(KADU10DICTIONARY_CONTROL* p, std::string_view sText, bool bCreate, bool* pbFailed) {
  if (sText.empty()) return 0;
  const uint32_t nToken = p->lookup(p, sText.data(), static_cast<uint32_t>(sText.size()), bCreate ? 1 : 0);
  if (nToken == 0 && bCreate && pbFailed != nullptr) *pbFailed = true;
  return nToken;
}

// Look-up without creating, so for a non-empty text a 0 means the dictionary does not hold it.
std::optional<uint32_t> KADU10CatalogFindToken(KADU10DICTIONARY_CONTROL* p, std::string_view sText) {
  const uint32_t nToken = KADU10CatalogToken(p, sText, false, nullptr);
  if (nToken == 0 && !sText.empty()) return std::nullopt;
  return nToken;
}

// Zeroed first, so a shorter text comes back NUL-padded.
void KADU10CatalogText(KADU10DICTIONARY_CONTROL* p, uint32_t nToken, char (&sField)[KADUCATALOG_TEXTSIZE]) {
  std::memset(sField, 0, sizeof(sField));
  if (nToken != 0) p->reverselookup(p, nToken, sField, sizeof(sField));
}

// Token 0 is handled before any slot is touched, so the zeroed slots never falsely match. Example:
// token 70 uses slot 6, and token 38 later replaces it there.
void KADU10CatalogTexts::Fill(uint32_t nToken, char (&sField)[KADUCATALOG_TEXTSIZE]) {
  if (nToken == 0) return KADU10CatalogText(p_, 0, sField);
  Slot& o = aSlots_[nToken % aSlots_.size()];
  if (o.nToken != nToken) {
    KADU10CatalogText(p_, nToken, o.sText);
    o.nToken = nToken;
  }
  std::memcpy(sField, o.sText, sizeof(sField));
}

// A backslash is used only when the path has no '/': "dir\f" gives "dir\" and "f".
KADU10CATALOG_PATH KADU10CatalogSplitPath(std::string_view sPath) {
  size_t nCut = sPath.rfind('/');
  if (nCut == std::string_view::npos) nCut = sPath.rfind('\\');
  if (nCut == std::string_view::npos) return {std::string_view(), sPath};
  return {sPath.substr(0, nCut + 1), sPath.substr(nCut + 1)};
}

// The directory is cut first and the file gets the room left: a 200-byte directory leaves 56 bytes
// for the file.
void KADU10CatalogJoinPath(std::string_view sDirectory, std::string_view sFile, char (&sField)[KADUCATALOG_TEXTSIZE]) {
  std::memset(sField, 0, sizeof(sField));
  const size_t nDirectory = std::min<size_t>(sDirectory.size(), sizeof(sField));
  std::memcpy(sField, sDirectory.data(), nDirectory);
  const size_t nFile = std::min<size_t>(sFile.size(), sizeof(sField) - nDirectory);
  std::memcpy(sField + nDirectory, sFile.data(), nFile);
}

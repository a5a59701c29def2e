// The texts of catalog records: 256-byte request fields (NUL-padded, or
// full with no NUL) turned into dictionary tokens and back, and file paths
// split into directory and file parts and joined again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kadu10/KADUCatalog.h"

struct KADU10DICTIONARY_CONTROL;

// The text of a field: its bytes up to the first NUL, at most the field.
std::string_view KADU10CatalogField(const char (&sField)[KADUCATALOG_TEXTSIZE]);

// The token of a text (0 for an empty one). With bCreate a new text gets a
// token; *pbFailed is set when a text that should have one got none.
uint32_t KADU10CatalogToken(KADU10DICTIONARY_CONTROL* p, std::string_view sText, bool bCreate, bool* pbFailed);
// The token a look-up searches by: 0 for an empty text, nothing for a text
// the dictionary does not hold, which no record can carry.
std::optional<uint32_t> KADU10CatalogFindToken(KADU10DICTIONARY_CONTROL* p, std::string_view sText);
// Fills the field with the token's text (zeros for 0 or an unknown token).
void KADU10CatalogText(KADU10DICTIONARY_CONTROL* p, uint32_t nToken, char (&sField)[KADUCATALOG_TEXTSIZE]);

// The texts of one request's tokens, kept in a few slots: a list reads the
// same directory or data-set name for many of its items.
class KADU10CatalogTexts {
 public:
  explicit KADU10CatalogTexts(KADU10DICTIONARY_CONTROL* p) : p_(p) {}
  void Fill(uint32_t nToken, char (&sField)[KADUCATALOG_TEXTSIZE]);

 private:
  struct Slot {
    uint32_t nToken;
    char sText[KADUCATALOG_TEXTSIZE];
  };
  KADU10DICTIONARY_CONTROL* p_;
  std::array<Slot, 32> aSlots_{};
};

// A path split at its last "/", else its last "\": the directory keeps the
// separator; without one the directory is empty and the file the whole path.
struct KADU10CATALOG_PATH {
  std::string_view sDirectory;
  std::string_view sFile;
};
KADU10CATALOG_PATH KADU10CatalogSplitPath(std::string_view sPath);
// Directory followed by file, cut to the field (no NUL when full).
void KADU10CatalogJoinPath(std::string_view sDirectory, std::string_view sFile, char (&sField)[KADUCATALOG_TEXTSIZE]);

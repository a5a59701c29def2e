// The certificate area: snapshots of which volumes of one customer and
// media type stand in one repository, with two running checksums over
// them (row 40). The database keeps its keys in certificate order, not
// byte order: customer, media type and repository as texts, then the
// creation time as numbers. Certificates are never changed or deleted.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUCertificate.h"

struct KADU10DB_CONTROL;
struct KADU10CERTIFICATE_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_CERTIFICATE = 40;

// The integrity key folded into the checksums after every item: the
// setting KADUCERTIFICATEKEY, 8 hexadecimal digits giving its 4 bytes in
// the order written. It must stay fixed for an installation.
inline constexpr const char* KADU10CERTIFICATE_KEYNAME = "KADUCERTIFICATEKEY";
inline constexpr const char* KADU10CERTIFICATE_DEFAULTKEY = "4B414455";
inline constexpr uint32_t KADU10CERTIFICATE_KEYSIZE = 4;

struct KADU10CERTIFICATE_CONTROL {
  DB* pCertificate;  // row 40
  uint8_t aKey[KADU10CERTIFICATE_KEYSIZE];
  int (*term)(KADU10CERTIFICATE_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10CERTIFICATE_CONTROL>);

// Loads the integrity key, installs the certificate order on row 40 and
// opens it. 0 when the key setting is malformed: nothing is opened then.
int KADU10CertificateControl_Init(KADU10CERTIFICATE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10CertificateControl_Term(KADU10CERTIFICATE_CONTROL* p);
// The key order of row 40. Keys may lie unaligned.
int KADU10CertificateControl_Compare(DB* pDB, const DBT* pA, const DBT* pB);

// 1 and the 4 bytes when psText is exactly 8 hexadecimal digits, else 0.
int KADU10CertificateKey_Parse(const char* psText, uint8_t* pKey);
// The setting, or the default when it is not set: 1 and the key, or 0 and
// a log line when the setting is malformed (never the default then).
int KADU10CertificateKey_Load(uint8_t* pKey);

// Folds one item and then the key into a running checksum (zlib CRC-32).
uint32_t KADU10Certificate_Fold(uint32_t nCRC, const KADUCERTIFICATEITEM* pItem, const uint8_t* pKey);
// The item state of a volume's flags word (as stored).
uint16_t KADU10Certificate_State(uint32_t nFlagsWord);
// Sets the stored time, puts both running checksums in place and folds the
// whole header into checksum A.
void KADU10Certificate_Seal(KADUCERTIFICATE* pHeader, uint32_t nChecksumA, uint32_t nChecksumB, uint32_t nStored);

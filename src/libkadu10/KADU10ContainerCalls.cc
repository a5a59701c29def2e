// Client calls around containers: the container behind a label, the
// confirmation of a container's contents, and the barcode helper that
// splits labels through the server.
#include <array>
#include <cstdio>
#include <cstring>

#include "KADU10APIInternal.h"
#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10VolumeCalls.h"
#include "kadu10/KADUContainer.h"

using kadu10api::CodeOf;
using kadu10api::FieldText;
using kadu10api::Reply;
using kadu10api::Say;

namespace {

// Every psReason buffer passed in must hold at least this many bytes; longer reasons are cut.
constexpr size_t kReasonSize = 64;

// Does nothing for a null buffer. psFormat takes at most one %s, which is filled with psKey.
void SetReason(char* psReason, const char* psFormat, const char* psKey = "") {
  if (psReason == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(psReason, kReasonSize, psFormat, psKey);
#pragma GCC diagnostic pop
}

// A blank label, or the label NONE, means the barcode names no container.
bool IsNoContainer(const char (&sLabel)[20]) {
  const FieldText oLabel(sLabel);
  return oLabel.s[0] == '\0' || std::strcmp(oLabel.s, "NONE") == 0;
}

// Reads the volume of a key held in fixed fields.
int ReadVolume(KADU10API_CONTROL* p, const KADUVOLSKey& oKey, KADUVOLS* pVolume) {
  const FieldText oCustomer(oKey.customerID);
  const FieldText oMedia(oKey.mediaID);
  const FieldText oVolume(oKey.volumeID);
  return KADU10VolumeHelper_GetVolume(p, oCustomer.s, oMedia.s, oVolume.s, pVolume);
}

// True only when a move is required and it is not an internal one.
bool MovesExternally(const KADUVOLS& o) {
  return KADU10VolumeHelper_CheckFlags(&o.flags, KADUVOLFLAGS_MOVEREQ) &&
         !KADU10VolumeHelper_CheckFlags(&o.flags, KADUVOLFLAGS_MOVEINT);
}

// 1 when the volume was confirmed into the target.
int ConfirmOne(KADU10API_CONTROL* p, const KADUVOLSKey& oKey, const char (&sTarget)[4]) {
  Say(p, QELBATCH_PRINT_INFO, "Checking location of Volume: %s", KADU10VolumeHelper_FormatKeyAsString(&oKey, 1));
  KADUVOLSEx o{};
  o.key = oKey;
  // A volume that cannot be read, or that is skipped below, adds 0 to the caller's total.
  if (ReadVolume(p, oKey, &o.data) != 0) return 0;
  if (!MovesExternally(o.data)) {
    Say(p, QELBATCH_PRINT_INFO, "Skipping Volume as it is not moving externally");
    return 0;
  }
  const KADUCOORD& oOfficial = o.data.location[KADUVOLS_LOCATION_OFFICIAL].co;
  // The target is compared over its four fixed bytes, not as a terminated string.
  if (std::strncmp(oOfficial.repositoryID, sTarget, sizeof(sTarget)) != 0) {
    Say(p, QELBATCH_PRINT_NOTICE, "Skipping Volume as it is not moving to %.*s and not %.*s",
        static_cast<int>(strnlen(oOfficial.repositoryID, 4)), oOfficial.repositoryID,
        static_cast<int>(strnlen(sTarget, 4)), sTarget);
    return 0;
  }
  Say(p, QELBATCH_PRINT_INFO, "Confirming Volume to %.*s", static_cast<int>(strnlen(oOfficial.repositoryID, 4)),
      oOfficial.repositoryID);
  // The whole official coordinate, slot included: the server completes the
  // move only when the scanned place is the official one.
  o.data.location[KADUVOLS_LOCATION_SCANNED].co = oOfficial;
  return KADU10VolumeHelper_UpdateVolume(p, &o) == 0 ? 1 : 0;
}

// Copies the raw barcode into the helper, fills a blank customer or media from the helper's
// defaults, and sends the result as the SPLITBARCODE payload. Returns the server's code when it is
// nonzero, and 1 when the reply is shorter than a volume key. Otherwise it returns 0 once the
// parsed result, zeroed first, is copied out. The two trailing int arguments are ignored.
int ParseThroughServer(KADU10_BARCODEHELPER_CONTROL* p, const KADU10BARCODERAW* pBarcode,
                       KADU10BARCODEPARSED* pParsed, int, int) {
  p->barcode = *pBarcode;
  if (p->barcode.sDefaultCustomer[0] == '\0') kadu10api::PutField(p->barcode.sDefaultCustomer, p->sDefaultCustomer);
  if (p->barcode.sDefaultMedia[0] == '\0') kadu10api::PutField(p->barcode.sDefaultMedia, p->sDefaultMedia);
  std::memset(&p->oRequest, 0, sizeof(p->oRequest));
  p->oRequest.function = KADU10_SRVREQ_SPLITBARCODE;
  p->oRequest.var.length = sizeof(p->barcode);
  p->oRequest.var.address = &p->barcode;
  Reply r(p->pAPI->send(p->pAPI, &p->oRequest));
  // Cleared once sent, so the reused request holds no pointer into the helper's barcode copy
  // between calls.
  p->oRequest.var.address = nullptr;
  const int nRC = CodeOf(r);
  if (nRC != 0) return nRC;
  if (r->var.length < sizeof(KADUVOLSKey)) return 1;
  std::memset(pParsed, 0, sizeof(*pParsed));
  kadu10api::CopyPayload(r.get(), pParsed, sizeof(*pParsed));
  return 0;
}

int TermHelper(KADU10_BARCODEHELPER_CONTROL* p) {
  QELArray_Term(&p->oVarString);
  return 1;
}

}  // namespace

// Zeroes the helper, binds it to the API control and batch, and installs the term and parse
// functions, so the helper's parse always goes through the server. The result is QELArray_Init's,
// for the string array that term later releases.
int KADU10BarcodeHelper_Init(KADU10_BARCODEHELPER_CONTROL* p, KADU10API_CONTROL* pAPI, QELBATCH_CONTROL* pBatch) {
  std::memset(p, 0, sizeof(*p));
  p->pAPI = pAPI;
  p->pBatch = pBatch;
  p->tLoadStart = time(nullptr);
  p->term = TermHelper;
  p->parse = ParseThroughServer;
  return QELArray_Init(&p->oVarString, 1, 64, 64, 0, 0);
}

// Returns 1 with the container number, or with 0 when the label names no container. Returns 0 with
// a reason when parsing fails, when the parsed key cannot be read, or when the volume read is not
// flagged as a container.
int KADU10VolumeHelper_GetContainerID(KADU10_BARCODEHELPER_CONTROL* pHelper, const KADU10BARCODERAW* pBarcode,
                                      uint32_t* pnContainerID, char* psReason) {
  if (IsNoContainer(pBarcode->sLabel)) {
    *pnContainerID = 0;
    return 1;
  }
  KADU10BARCODEPARSED oParsed{};
  if (pHelper->parse(pHelper, pBarcode, &oParsed, 0, 0) != 0) {
    SetReason(psReason, "Failed to parse the barcode of a of a container");
    return 0;
  }
  KADUVOLS oVolume;
  if (ReadVolume(pHelper->pAPI, oParsed.oKey, &oVolume) != 0) {
    SetReason(psReason, "Failed to lookup container: %s", KADU10VolumeHelper_FormatKeyAsString(&oParsed.oKey, 1));
    return 0;
  }
  if (!KADU10VolumeHelper_CheckFlags(&oVolume.flags, KADUVOLFLAGS_ISCONTAINER)) {
    SetReason(psReason, "Volume is not a container: %s", KADU10VolumeHelper_FormatKeyAsString(&oParsed.oKey, 1));
    return 0;
  }
  *pnContainerID = letoh32(oVolume.containerno);
  return 1;
}

// Lists the container's contents and confirms each item into the target repository through
// ConfirmOne. Returns how many were confirmed, and 0 also when the list fails or holds no usable
// items.
int KADU10VolumeHelper_ConfirmContainerContents(KADU10API_CONTROL* p, uint32_t nContainerID,
                                                const char* psTargetRepository) {
  Say(p, QELBATCH_PRINT_INFO, "Confirming the contents of Container");
  const KADUCONTAINERKey oKey{htole32(nContainerID)};
  Reply r = kadu10api::Send(p, KADU10_SRVREQ_LISTCONTAINERCONTENTS, &oKey, sizeof(oKey));
  if (CodeOf(r) != 0) {
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_ERROR, "Container List Failed: %s",
        KADU10StrError(static_cast<uint32_t>(CodeOf(r)), sText.data(), sText.size()));
    return 0;
  }
  char sTarget[4];
  kadu10api::PutField(sTarget, psTargetRepository);
  // Only items wholly inside the payload, each at least a key long.
  const uint64_t nSize = r->itemlength;
  if (nSize < sizeof(KADUVOLSKey) || r->var.address == nullptr) return 0;
  // Bounded by both the count and the bytes present: an itemcount of 5 with 200 bytes of 48-byte
  // items walks 200 / 48 = 4 items.
  const uint64_t nItems = std::min<uint64_t>(r->itemcount, r->var.length / nSize);
  int nConfirmed = 0;
  for (uint64_t i = 0; i < nItems; ++i) {
    KADUVOLSKey oItem;
    // Only the leading key of each item is used; stepping by nSize bytes skips the rest of the
    // item.
    std::memcpy(&oItem, static_cast<const uint8_t*>(r->var.address) + i * nSize, sizeof(oItem));
    nConfirmed += ConfirmOne(p, oItem, sTarget);
  }
  return nConfirmed;
}

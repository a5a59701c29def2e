// Single requests of the client API.
#include <cstring>

#include "KADU10APIInternal.h"
#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUContainer.h"
#include "kadu10/KADUNote.h"
#include "kadu10/KADUPassword.h"

using kadu10api::CodeOf;
using kadu10api::PutField;
using kadu10api::Reply;
using kadu10api::Send;

// Asks the server to give the logged-on user the access of psUser; the result is the reply's code.
int KADU10API_InheritUser(KADU10API_CONTROL* p, const char* psUser) {
  KADUINHERITACCESS o{};
  PutField(o.userid, psUser);
  return CodeOf(Send(p, KADU10_SRVREQ_INHERITACCESS, &o, sizeof(o)));
}

// Returns 0 only when the control has no buffer for server details, and 1 otherwise, whether or
// not the request succeeded. The buffer is written only on a zero reply code, so a failure leaves
// its earlier contents.
int KADU10API_GetServerID(KADU10API_CONTROL* p) {
  if (p->pServerDetails == nullptr) return 0;
  Reply r = Send(p, KADU10_SRVREQ_ID_SERVER, nullptr, 0);
  if (r && r->rc == 0) kadu10api::CopyPayload(r.get(), p->pServerDetails, sizeof(KADUSERVERID));
  return 1;
}

int KADU10API_AddNote(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia, const char* psVolume,
                      const char* psNote) {
  KADUNOTEEx o{};
  PutField(o.key.customerID, psCustomer);
  PutField(o.key.mediaID, psMedia);
  PutField(o.key.volumeID, psVolume);
  PutField(o.data.note, psNote);
  return CodeOf(Send(p, KADU10_SRVREQ_ADDNOTE, &o, sizeof(o)));
}

// The output key is zeroed first, so on any failure the caller gets an all-zero key along with the
// code.
int KADU10API_GetContainer(KADU10API_CONTROL* p, uint32_t nContainerID, KADUVOLSKey* pContainer) {
  std::memset(pContainer, 0, sizeof(*pContainer));
  const KADUCONTAINERKey oKey{htole32(nContainerID)};
  Reply r = Send(p, KADU10_SRVREQ_GETCONTAINER, &oKey, sizeof(oKey));
  if (r && r->rc == 0) kadu10api::CopyPayload(r.get(), pContainer, sizeof(*pContainer));
  return CodeOf(r);
}

const char* KADU10API_GetContainerAsString(KADU10API_CONTROL* p, uint32_t nContainerID) {
  // Container 0 means none and is answered without a request; a failed lookup gives the same text.
  if (nContainerID == 0) return "None";
  KADUVOLSKey oKey;
  if (KADU10API_GetContainer(p, nContainerID, &oKey) != 0) return "None";
  return KADU10VolumeHelper_FormatKeyAsString(&oKey, 1);
}

// The old password goes as a digest and the new one as text; if no digest is produced, olddigest
// stays zero. The whole record is wiped after sending.
int KADU10API_ResetPassword(KADU10API_CONTROL* p, const char* psUser, const char* psOldPassword,
                            const char* psNewPassword) {
  KADURESETPASSWORD o{};
  PutField(o.userid, psUser);
  if (const unsigned char* pDigest = KADUEncryptPassword(psOldPassword); pDigest != nullptr)
    std::memcpy(o.olddigest, pDigest, sizeof(o.olddigest));
  PutField(o.newpassword, psNewPassword);
  const int nRC = CodeOf(Send(p, KADU10_SRVREQ_RESETPASSWORD, &o, sizeof(o)));
  explicit_bzero(&o, sizeof(o));
  return nRC;
}

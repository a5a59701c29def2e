// The update exit: judges an update against the stored record and applies
// the rules of the repositories the volume is sent to and arrives at.
#include <memory>
#include <string>

#include "QEL/QELDate.h"
#include "db/KADU10DBRecord.h"
#include "inventory/schedule/KADU10SMAN.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volumerequests/KADU10VolumeComputed.h"
#include "inventory/volumerequests/KADU10VolumeWriteSupport.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "request/KADU10UpdateStamp.h"

using namespace volumewrite;

namespace {

// Indexes shared by the record's location array, the context's aRepository and aChange_, so
// official_ and aChange_[kOfficial] always describe the same location.
constexpr int kOfficial = KADUVOLS_LOCATION_OFFICIAL, kActual = KADUVOLS_LOCATION_ACTUAL,
              kScanned = KADUVOLS_LOCATION_SCANNED;

// One update's judgement: the exit's records, context and what changed.
class UpdateRules {
 public:
  // Binds references to the exit's key, old and new records and the context, so every change Check
  // and Apply make to new_ goes straight into the exit's pNew. The three repository settings are
  // copied once here, so a context rebuilt by UpdateVolumeExit must be complete before
  // construction.
  UpdateRules(KADU10DB_EXIT* pExit, KADU10VOLUMEUPDATE_CONTEXT* pContext)
      : pExit_(pExit),
        pCore_(pExit->pCore),
        k_(*static_cast<const KADUVOLSKey*>(pExit->pKey)),
        old_(*static_cast<KADUVOLS*>(pExit->pOld)),
        new_(*static_cast<KADUVOLS*>(pExit->pNew)),
        c_(*pContext),
        official_(KADU10RepositorySettings(c_.aRepository[kOfficial])),
        actual_(KADU10RepositorySettings(c_.aRepository[kActual])),
        scanned_(KADU10RepositorySettings(c_.aRepository[kScanned])) {}

  // Apply runs only when each Check step returned 0. Check itself already writes into new_ (the
  // request date, location update stamps, the movement schedule) before it may refuse.
  uint32_t Run() {
    if (uint32_t n = Check(); n != 0) return n;
    return Apply();
  }

 private:
  bool Moving() const { return Has(new_, KADUVOLFLAGS_MOVEREQ); }
  // A move request not marked MOVEINT; only these stamp lastextmove in Apply.
  bool MovingBetween() const { return Moving() && !Has(new_, KADUVOLFLAGS_MOVEINT); }
  bool Container() const { return Has(new_, KADUVOLFLAGS_ISCONTAINER); }
  // Bit 2 of HasLocationChanged's result is read as a change of repository; any non-zero result
  // still counts as some change in Check.
  bool RepositoryChanged(int i) const { return (aChange_[i] & 2) != 0; }
  // True only when the stored record lacked the flag, so a flag kept set keeps its first stamped
  // date.
  bool NewlySet(uint32_t nMask) const { return !Has(old_, nMask) && Has(new_, nMask); }
  KADU10SESSION* Session() const { return pExit_->pSession; }

  // Steps that may refuse the update, in their order.
  uint32_t Check() {
    KADU10SESSION* pSession = Session();
    // Without a session nobody is privileged, so a stored update lock always refuses then.
    const bool bPrivileged = pSession != nullptr && KADU10Session_IsPrivileged(pSession);
    // A locked record passes only for a privileged session that clears the lock in this same
    // update; a privileged session leaving the lock set is refused too.
    if (Has(old_, KADUVOLFLAGS_UPDATELOCK) && (!bPrivileged || Has(new_, KADUVOLFLAGS_UPDATELOCK)))
      return KADU10_SRVREP_UPDATELOCK;
    if (NewlySet(KADUVOLFLAGS_REQUESTED)) new_.dates.requested = htole32(Now());
    // Turning the container flag on or off, or changing a container's number, is refused here.
    if (Has(old_, KADUVOLFLAGS_ISCONTAINER) != Container() || (Container() && old_.containerno != new_.containerno))
      return KADU10_SRVREP_MUSTREGISTERCONTAINER;
    // For confirm-only users, the whole-record comparison means any change outside the flags and
    // the actual and scanned locations is refused, dates included.
    if (pSession != nullptr && (pSession->aUser[3] & KADUUSER_F3_CONFIRMONLY) != 0 &&
        UpdateVolumeCheckConfirmOnly(&old_, &new_))
      return KADU10_SRVREP_SECURITY_VIOLATION;
    for (int i = 0; i < 3; ++i) {
      aChange_[i] = KADU10VolumeControl_HasLocationChanged(&old_.location[i].co, &new_.location[i].co);
      // A location's update stamp is renewed when it changed, or when it was never stamped (tv_sec
      // 0).
      if (aChange_[i] != 0 || new_.location[i].update.time.tv_sec == 0)
        SetUpdate(pCore_, pSession, &new_.location[i].update);
    }
    // The move lock is read from the new record, so an update that clears it may also move the
    // volume.
    if (aChange_[kOfficial] != 0 && Has(new_, KADUVOLFLAGS_MOVELOCK)) return KADU10_SRVREP_MOVELOCK;
    if (uint32_t n = CheckTags(); n != 0) return n;
    // Redirecting a volume already on its way is refused when its old target forbids redirection;
    // an old target that cannot be read does not refuse.
    if (aChange_[kOfficial] != 0 && Has(old_, KADUVOLFLAGS_MOVEREQ) && OldTargetLocked()) return KADU10_SRVREP_REPOSITORY_LOCK;
    if (aChange_[kOfficial] != 0 && c_.bNextUnknown) return KADU10_SRVREP_BADNEXT_REPOSITORY;
    if (aChange_[kScanned] != 0 && official_.bScanNeedsSlot && new_.location[kOfficial].co.slot == 0)
      return KADU10_SRVREP_ZEROSLOT;
    // Only a change result of exactly 1 with a zero official slot is refused here.
    if (aChange_[kOfficial] == 1 && new_.location[kOfficial].co.slot == 0)
      return KADU10_SRVREP_REPOSITORY_UPDATETOZERO;
    if (uint32_t n = CheckCapacity(); n != 0) return n;
    if (RepositoryChanged(kOfficial) && !KADU10RepositorySettings_SerialAllowed(official_, k_.volumeID))
      return KADU10_SRVREP_DISALLOWED_VOLSER;
    if (MovesDateBackwards()) return KADU10_SRVREP_REPOSITORY_BACKWARDSMOVEDATE;
    // Movement scheduling runs for a repository change that is not an internal move, when the
    // volume asks for it or the target has movement rules; its reply code is passed on as is.
    if (RepositoryChanged(kOfficial) && !Has(new_, KADUVOLFLAGS_MOVEINT) &&
        (Has(new_, KADUVOLFLAGS_USESMAN) || official_.bMovementRules)) {
      if (uint32_t n = KADU10SetSMAN(pExit_, &new_); n != 0) return n;
    }
    return 0;
  }

  uint32_t CheckTags() {
    // Only containers are checked. The tag is read once for both rules: sent with a move to a
    // repository that requires a tag, it must have one; arriving at rest where tags are forbidden,
    // it must not.
    if (!Container()) return 0;
    // Any result but 1, a failed read included, counts as no tag.
    const bool bTag = pCore_->oTag.hastag(&pCore_->oTag, k_.customerID, k_.mediaID, k_.volumeID) == 1;
    if (RepositoryChanged(kOfficial) && Moving() && official_.bTagRequired && !bTag)
      return KADU10_SRVREP_MUSTHAVETAGSET;
    if (RepositoryChanged(kActual) && !Moving() && actual_.bTagForbidden && bTag)
      return KADU10_SRVREP_MUSTHAVETAGUNSET;
    return 0;
  }

  bool OldTargetLocked() {
    KADUREPOSITORY r;
    const std::string sID = ID(old_.location[kOfficial].co.repositoryID);
    if (pCore_->oRepository.validate(&pCore_->oRepository, nullptr, k_.customerID, k_.mediaID, sID.c_str(), &r) != 0)
      return false;
    return KADU10RepositorySettings(r).bNoRedirect;
  }

  // Only a change of repository into one with a nonzero capacity is counted. A carried volume
  // counts inside the container's transaction; otherwise UpdateVolume's count under the volume
  // lock is used, recounted here only when the context holds none.
  uint32_t CheckCapacity() {
    if (!RepositoryChanged(kOfficial) || official_.nCapacity == 0) return 0;
    if (c_.bCarried) return CheckCarriedCapacity();
    uint32_t nReply = c_.nTargetCountReply;
    const int64_t nVolumes = c_.bTargetCounted
                                 ? c_.nTargetVolumes
                                 : KADU10VolumeTargetLoad(pCore_, k_, new_.location[kOfficial].co, &nReply);
    if (nReply != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    // The load includes incoming and excludes outgoing volumes; with capacity 100, a load of 100
    // refuses and 99 passes.
    return nVolumes >= official_.nCapacity ? uint32_t{KADU10_SRVREP_VOLUME_EXCEEDED_CAPACITY} : 0u;
  }

  // Counted in the container update's transaction, which holds the locks of
  // the volumes carried so far and counts them where they now go.
  uint32_t CheckCarriedCapacity() {
    int64_t nVolumes = 0;
    const std::string sTarget = ID(new_.location[kOfficial].co.repositoryID);
    const int nResult = KADU10VolumeControl_TargetLoadIn(&pCore_->oVolume, k_.customerID, k_.mediaID, sTarget.c_str(),
                                                         pExit_->pTxn, &nVolumes);
    // A failed count fails the whole transaction and hands the DB result back through nDBResult,
    // instead of a cursor reply.
    if (nResult != 0) {
      pExit_->nDBResult = nResult;
      return KADU10_SRVREP_DB_TRANSACTION_FAILED;
    }
    return nVolumes >= official_.nCapacity ? uint32_t{KADU10_SRVREP_VOLUME_EXCEEDED_CAPACITY} : 0u;
  }

  // A day before today, set by a user without administrator rights on a
  // volume resting where past move dates are refused.
  bool MovesDateBackwards() const {
    KADU10SESSION* pSession = Session();
    if (pSession != nullptr && KADU10Session_IsAdministrator(pSession)) return false;
    // Only a resting volume that uses a move date, whose actual repository refuses past dates, is
    // checked.
    if (Moving() || !actual_.bNoPastDates || !Has(new_, KADUVOLFLAGS_USEMOVEDATE)) return false;
    constexpr uint32_t kDay = QEL_DATE_YEAR_MASK | QEL_DATE_MONTH_MASK | QEL_DATE_DAY_MASK;
    // Only the year, month and day bits are compared, so an unchanged day passes whatever else the
    // word holds.
    if ((le32toh(old_.dates.move.nWord) & kDay) == (le32toh(new_.dates.move.nWord) & kDay)) return false;
    const time_t tDate = QELDate(&new_.dates.move);
    // Compared with the beginning of today, so today's date is not backwards.
    return tDate < QELTimeBOD(time(nullptr));
  }

  // Steps that change the new record; only the movement rules may refuse.
  uint32_t Apply() {
    // Arrival slotting applies to a repository change with no arrival setting (nArrival 0) for a
    // resting volume or an internal move.
    const bool bArrivalSlotting = RepositoryChanged(kOfficial) && official_.nArrival == 0 &&
                                  (!Moving() || Has(new_, KADUVOLFLAGS_MOVEINT));
    // Only a volume at rest inside a container, or a container, whose actual repository changed.
    if (RepositoryChanged(kActual) && !Moving() && new_.containerno != 0) LeaveOrConfirm();
    if (RepositoryChanged(kOfficial)) {
      if (official_.nScratch == KADU10REPOSITORY_SCRATCH_SET) Set(new_, KADUVOLFLAGS_SCRATCH);
      if (official_.nScratch == KADU10REPOSITORY_SCRATCH_CLEAR) Unset(new_, KADUVOLFLAGS_SCRATCH);
    }
    // A resting volume whose actual repository changed leaves its cluster when the official
    // repository says so.
    if (RepositoryChanged(kActual) && !Moving() && official_.bLeaveCluster) new_.clusterID = 0;
    if (RepositoryChanged(kOfficial)) SendTo();
    // A content volume that could not be rewritten fails the container's
    // update as a whole: no move is left half done.
    if (nSyncResult_ != 0) {
      pExit_->nDBResult = nSyncResult_;
      return KADU10_SRVREP_DB_TRANSACTION_FAILED;
    }
    if (!Moving()) {
      new_.consignment = 0;
      Unset(new_, KADUVOLFLAGS_CONSIGNED | KADUVOLFLAGS_REQUESTED);
      new_.movethresholdoverride = 0;
    }
    // The offsite flag follows the scanned repository's setting, and is always cleared while
    // moving.
    Mark(new_, KADUVOLFLAGS_ISOFFSITE, scanned_.bOffsite && !Moving());
    if (Has(new_, KADUVOLFLAGS_ISOFFSITE))
      new_.dates.movedatesave = Has(new_, KADUVOLFLAGS_USEMOVEDATE) ? old_.dates.move : QEL_DATE{};
    const bool bReversed = Arrive(bArrivalSlotting);
    if ((RepositoryChanged(kOfficial) || RepositoryChanged(kActual)) && MovingBetween())
      new_.dates.lastextmove = htole32(Now());
    if (RepositoryChanged(kOfficial)) {
      new_.lastlocation = old_.location[kOfficial].co;
      // A reversal has just set FAILEDAUDIT in Arrive, so only a confirmed arrival that was not
      // reversed clears it.
      if (Has(new_, KADUVOLFLAGS_CONFIRMED) && !bReversed) Unset(new_, KADUVOLFLAGS_FAILEDAUDIT);
    }
    if (NewlySet(KADUVOLFLAGS_FAILEDAUDIT)) {
      // After a reversal the actual repository is the old official one, which Arrive just put
      // there.
      memcpy(new_.auditrepository, new_.location[kActual].co.repositoryID, sizeof(new_.auditrepository));
      new_.lastfailedaudit = htole32(Now());
    }
    KADU10VolumeComputed_MirrorDateValid(&new_);
    return 0;
  }

  // A copy of the key and the new record as they are at the call; later changes to new_ are not in
  // it.
  KADUVOLSEx Whole() const {
    KADUVOLSEx o{};
    o.key = k_;
    o.data = new_;
    return o;
  }

  void LeaveOrConfirm() {
    if (Container()) {
      const KADUVOLSEx o = Whole();
      KADU10CONTAINER_CONTROL* p = &pCore_->oContainer;
      // A failure lands in nSyncResult_, which stops SendTo's move and fails the update in Apply.
      p->syncconfirm(p, le32toh(new_.containerno), pCore_, Session(), pExit_->pTxn, &o, official_.bContainerSync,
                     official_.bContainerConfirm, &nSyncResult_);
    } else if (official_.bLeaveContainer) {
      // A plain volume arriving at rest leaves its container when the official repository says so.
      new_.containerno = 0;
    }
  }

  void SendTo() {
    Unset(new_, KADUVOLFLAGS_AUDITSCAN);
    // Slotting is switched off when the official repository takes no slots, or takes none for a
    // plain volume inside a container.
    if (official_.bNoSlot || (official_.bNoSlotContained && !Container() && new_.containerno != 0))
      Set(new_, KADUVOLFLAGS_DONOTSLOT);
    if (Container()) {
      const KADUVOLSEx o = Whole();
      KADU10CONTAINER_CONTROL* p = &pCore_->oContainer;
      // A failed confirm skips the move, so the first failure is the one reported.
      if (nSyncResult_ == 0)
        p->syncmove(p, le32toh(new_.containerno), pCore_, Session(), pExit_->pTxn, &o, official_.bContainerMove,
                    &nSyncResult_);
    }
  }

  // A move starting clears the intervention; an arrival where the volume
  // must be slotted needs one, and one that was scanned out is sent back.
  // True when the move was reversed.
  bool Arrive(bool bArrivalSlotting) {
    if (Moving()) {
      // Only a move that begins now clears the intervention; a continuing move keeps it.
      if (!Has(old_, KADUVOLFLAGS_MOVEREQ)) Unset(new_, KADUVOLFLAGS_INTERVENTION);
      return false;
    }
    if (!bArrivalSlotting) return false;
    bool bReversed = false;
    // A volume scanned out that arrives is sent back: with old official B and old actual A, the
    // new official is A and the actual and scanned are B, and MOVEREQ starts the return. The
    // scanned coordinate keeps its other fields.
    if (Has(old_, KADUVOLFLAGS_SCANNEDOUT)) {
      Set(new_, KADUVOLFLAGS_FAILEDAUDIT);
      new_.location[kOfficial].co = KADUCOORD{};
      new_.location[kActual].co = KADUCOORD{};
      SetRepository(new_.location[kOfficial].co, ID(old_.location[kActual].co.repositoryID));
      SetRepository(new_.location[kActual].co, ID(old_.location[kOfficial].co.repositoryID));
      SetRepository(new_.location[kScanned].co, ID(old_.location[kOfficial].co.repositoryID));
      Set(new_, KADUVOLFLAGS_MOVEREQ);
      Unset(new_, KADUVOLFLAGS_MOVEINT);
      bReversed = true;
    }
    // An intervention is raised, after a reversal too, unless the media allows arrival slotting.
    if ((c_.oMedia.flags1 & KADUMEDIA_FLAG1_ARRIVALSLOTTING) == 0) Set(new_, KADUVOLFLAGS_INTERVENTION);
    return bReversed;
  }

  KADU10DB_EXIT* pExit_;
  KADU10CORE_CONTROL* pCore_;
  const KADUVOLSKey& k_;
  KADUVOLS& old_;
  KADUVOLS& new_;
  const KADU10VOLUMEUPDATE_CONTEXT& c_;
  const KADU10REPOSITORY_SETTINGS official_, actual_, scanned_;
  // Filled by Check; Apply relies on Check having run first.
  int aChange_[3] = {0, 0, 0};
  int nSyncResult_ = 0;  // a content rewrite's Berkeley DB failure
};

// A context of the exit's own, for callers without one: 0 or the reply code.
uint32_t BuildContext(KADU10DB_EXIT* pExit, KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto* pKey = static_cast<const KADUVOLSKey*>(pExit->pKey);
  const auto* pNew = static_cast<const KADUVOLS*>(pExit->pNew);
  pCore->oCustomer.validate(&pCore->oCustomer, nullptr, pKey->customerID, &pContext->oCustomer);
  pCore->oMedia.validate(&pCore->oMedia, nullptr, pKey->customerID, pKey->mediaID, &pContext->oMedia);
  // The reply code is the repository check's alone.
  return KADU10VolumeCheckRepositories(&pCore->oRepository, pNew->location, pKey->customerID, pKey->mediaID,
                                       pContext);
}

}  // namespace

uint32_t UpdateVolumeExit(KADU10DB_EXIT* pExit) {
  auto* pNew = static_cast<KADUVOLS*>(pExit->pNew);
  auto* pContext = static_cast<KADU10VOLUMEUPDATE_CONTEXT*>(pExit->pContext1);
  std::unique_ptr<KADU10VOLUMEUPDATE_CONTEXT> pOwn;
  if (pContext == nullptr) {
    pOwn = std::make_unique<KADU10VOLUMEUPDATE_CONTEXT>();
    pOwn->bCarried = true;  // only the container area calls without a context
    pContext = pOwn.get();
  } else if (pContext->bHaveRequested) {
    // A redo after a deadlock starts again from the request.
    *pNew = pContext->oRequested;
  }
  // Both records are cleared alike before any comparison the checks make.
  KADU10VolumeComputed_Clear(static_cast<KADUVOLS*>(pExit->pOld));
  KADU10VolumeComputed_Clear(pNew);
  if (pOwn != nullptr) {
    if (uint32_t n = BuildContext(pExit, pContext); n != 0) return n;
  } else if (!KADU10VolumeContextMatches(*pContext, pNew->location)) {
    // A scan at the target completed the move after the request's context
    // was read: the record rests elsewhere now, and is judged there.
    const auto* pKey = static_cast<const KADUVOLSKey*>(pExit->pKey);
    // The context is refreshed in place for the locations the record now names, before UpdateRules
    // copies its settings.
    if (uint32_t n = KADU10VolumeCheckRepositories(&pExit->pCore->oRepository, pNew->location, pKey->customerID,
                                                   pKey->mediaID, pContext);
        n != 0)
      return n;
  }
  // The rules object lives only for this call, which keeps its references to the exit valid.
  return UpdateRules(pExit, pContext).Run();
}

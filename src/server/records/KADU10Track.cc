// Stand-in history area: nothing recorded, nothing listed.
#include "records/KADU10Track.h"

#include <cstring>

namespace {
// 0 is put's "written or excluded" answer, so callers see success while nothing is kept.
int PutNothing(KADU10TRACK_CONTROL*, KADU10CORE_CONTROL*, KADU10SESSION*, uint32_t, const KADUVOLSKey*,
               const KADUCOORD*, const KADUCOORD*, const KADUVOLS*, DB_TXN*) {
  return 0;
}
// 1 means the listing finished. Nothing is appended to the array, and nothing is deleted whatever
// bDelete says.
int ListNothing(KADU10TRACK_CONTROL*, QELARRAY_CONTROL*, const KADUVOLSKey*, DB_TXN*, DBC*, int) { return 1; }
}  // namespace

// pTrack stays NULL from the memset, which is the header's switched-off state.
int KADU10TrackControl_Init(KADU10CORE_CONTROL*, KADU10TRACK_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10TrackControl_Term;
  p->put = PutNothing;
  p->list = ListNothing;
  return 1;
}

int KADU10TrackControl_Term(KADU10TRACK_CONTROL*) { return 1; }

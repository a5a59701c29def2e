// Stand-in container registry: no volume is registered, none can be.
#include "records/KADU10Container.h"

#include <cstring>

namespace {
uint32_t NotRegistered(KADU10CONTAINER_CONTROL*, const KADUVOLSKey*) { return 0; }
uint32_t NoContents(KADU10CONTAINER_CONTROL*, uint32_t, QELARRAY_CONTROL*) { return 0; }
// Serves both add and remove. It answers 1 with container number 0, which is the remove contract's
// "not registered" case.
int NumberZero(KADU10CONTAINER_CONTROL*, const KADUVOLSKey*, uint32_t* pnContainer, DB_TXN*) {
  *pnContainer = 0;
  return 1;
}
int RekeyNothing(KADU10CONTAINER_CONTROL*, const KADUVOLSKey*, const KADUVOLSKey*, DB_TXN*) { return 0; }
// Both sync stubs report a container holding no volumes and touch no record.
uint32_t ConfirmNothing(KADU10CONTAINER_CONTROL*, uint32_t, KADU10CORE_CONTROL*, KADU10SESSION*, DB_TXN*,
                        const KADUVOLSEx*, int, int) {
  return 0;
}
uint32_t MoveNothing(KADU10CONTAINER_CONTROL*, uint32_t, KADU10CORE_CONTROL*, KADU10SESSION*, DB_TXN*,
                     const KADUVOLSEx*, int) {
  return 0;
}
}  // namespace

// memset first zeroes the block; all eight function slots are then assigned. The database and
// volume blocks are not kept.
int KADU10ContainerControl_Init(KADU10CONTAINER_CONTROL* p, KADU10DB_CONTROL*, KADU10VOLUME_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10ContainerControl_Term;
  p->lookup = NotRegistered;
  p->countcontents = NoContents;
  p->add = NumberZero;
  p->remove = NumberZero;
  p->rekey = RekeyNothing;
  p->syncconfirm = ConfirmNothing;
  p->syncmove = MoveNothing;
  return 1;
}

int KADU10ContainerControl_Term(KADU10CONTAINER_CONTROL*) { return 1; }

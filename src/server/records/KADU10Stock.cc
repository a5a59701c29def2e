// Stand-in stock area: no definition accepts a volume.
#include "records/KADU10Stock.h"

#include <cstring>

namespace {
uint32_t SearchNone(KADU10STOCK_CONTROL*, const KADUVOLSKey*) { return 0; }
// 0 is addvolume_pre's success code, so a volume add is never refused here; since nothing is
// taken, giveback has nothing to return.
uint32_t TakeNothing(KADU10STOCK_CONTROL*, const KADUVOLSEx*) { return 0; }
// Answers 0, meaning "appended", although nothing is written.
int RecordNothing(KADU10STOCK_CONTROL*, const KADUSTOCKRECORD*, DB_TXN*) { return 0; }
// Every stock id has balance 0; the recount and correct flags are ignored.
uint32_t NoBalance(KADU10STOCK_CONTROL*, uint32_t, int, int) { return 0; }
void GiveNothing(KADU10STOCK_CONTROL*, uint32_t) {}
}  // namespace

int KADU10StockControl_Init(KADU10STOCK_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10StockControl_Term;
  p->search = SearchNone;
  p->addvolume_pre = TakeNothing;
  p->addvolume_post = RecordNothing;
  p->count = NoBalance;
  p->giveback = GiveNothing;
  return 1;
}

int KADU10StockControl_Term(KADU10STOCK_CONTROL*) { return 1; }

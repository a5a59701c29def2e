// Freeing memory that may have held a secret (a password, its digest, a
// decrypted payload): the whole block is zeroed first, so no copy outlives
// its use in the allocator's free lists.
#pragma once

// Zeroes every usable byte of a block from malloc, then frees it. NULL is
// ignored.
void QELWipeFree(void* p);

struct QELWipeFreer {
  void operator()(void* p) const { QELWipeFree(p); }
};

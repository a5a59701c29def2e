/*
 * Frees a malloc block after zeroing all its usable bytes.
 */
#include "QEL/QELWipe.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

void QELWipeFree(void* p) {
  if (p == nullptr) return;
  explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}

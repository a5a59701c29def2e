// The customer, media type and repository a certificate names, validated
// through their areas' blocks. Each area answers its own unknown-code (2, 3
// or 5) in the session's reply when it refuses; an area that was not started
// is not asked.
#pragma once

#include "KADU10Core.h"

// 1 when all three are known; else 0 and the refusing area's reply is set.
inline int KADU10Certificate_ValidateOwners(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomer,
                                            const char* psMedia, const char* psRepository) {
  KADU10CUSTOMER_CONTROL* pCustomers = &pCore->oCustomer;
  KADUCUSTOMER oCustomer{};
  if (pCustomers->validate != nullptr && pCustomers->validate(pCustomers, pSession, psCustomer, &oCustomer) != 0)
    return 0;
  KADU10MEDIA_CONTROL* pMedia = &pCore->oMedia;
  KADUMEDIA oMedia{};
  if (pMedia->validate != nullptr && pMedia->validate(pMedia, pSession, psCustomer, psMedia, &oMedia) != 0) return 0;
  KADU10REPOSITORY_CONTROL* pRepositories = &pCore->oRepository;
  if (pRepositories->validate == nullptr) return 1;
  KADUREPOSITORY oRepository{};
  return pRepositories->validate(pRepositories, pSession, psCustomer, psMedia, psRepository, &oRepository) == 0 ? 1 : 0;
}

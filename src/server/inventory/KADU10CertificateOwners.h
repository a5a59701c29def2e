// The customer, media type and repository a certificate names, validated
// through their areas' blocks. Each area answers its own unknown-code (2, 3
// or 5) in the session's reply when it refuses.
//
// The customer and media areas join the core block separately; until a
// core carries them (oCustomer, oMedia with their validate operations),
// their check is left to the access entries alone.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "KADU10Core.h"
#include "inventory/KADU10Repository.h"

namespace certificate_owners {

// The record a validate operation fills: what its last parameter points to.
template <class>
struct RecordOf;
template <class R, class... A>
struct RecordOf<R (*)(A...)> {
  using type = std::remove_pointer_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
};

template <class Core>
int Customer(Core* pCore, KADU10SESSION* pSession, const char* psCustomer) {
  if constexpr (requires { pCore->oCustomer.validate; }) {
    auto* p = &pCore->oCustomer;
    if (p->validate == nullptr) return 0;
    typename RecordOf<decltype(p->validate)>::type oRecord{};
    return p->validate(p, pSession, psCustomer, &oRecord);
  } else {
    return 0;
  }
}

template <class Core>
int Media(Core* pCore, KADU10SESSION* pSession, const char* psCustomer, const char* psMedia) {
  if constexpr (requires { pCore->oMedia.validate; }) {
    auto* p = &pCore->oMedia;
    if (p->validate == nullptr) return 0;
    typename RecordOf<decltype(p->validate)>::type oRecord{};
    return p->validate(p, pSession, psCustomer, psMedia, &oRecord);
  } else {
    return 0;
  }
}

}  // namespace certificate_owners

// 1 when all three are known; else 0 and the refusing area's reply is set.
template <class Core>
int KADU10Certificate_ValidateOwners(Core* pCore, KADU10SESSION* pSession, const char* psCustomer,
                                     const char* psMedia, const char* psRepository) {
  if (certificate_owners::Customer(pCore, pSession, psCustomer) != 0) return 0;
  if (certificate_owners::Media(pCore, pSession, psCustomer, psMedia) != 0) return 0;
  KADU10REPOSITORY_CONTROL* p = &pCore->oRepository;
  if (p->validate == nullptr) return 1;
  KADUREPOSITORY oRecord{};
  return p->validate(p, pSession, psCustomer, psMedia, psRepository, &oRecord) == 0 ? 1 : 0;
}

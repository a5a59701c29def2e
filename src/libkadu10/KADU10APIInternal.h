// Helpers shared by the client API's files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kadu10/KADU10API.h"

namespace kadu10api {

// Prints through the owner's batch record; silent without one.
template <typename... Args>
void Say(const KADU10API_CONTROL* p, int nType, const char* psFormat, Args... aArgs) {
  QELBATCH_CONTROL* b = p->pBatch;
  if (b != nullptr && b->print != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    b->print(b, nType, 0, psFormat, aArgs...);
#pragma GCC diagnostic pop
  }
}

// A caller's text into a fixed field: up to its NUL, at most the field's width.
template <size_t N>
void PutField(char (&sField)[N], const char* psText) {
  std::memset(sField, 0, N);
  if (psText != nullptr) std::memcpy(sField, psText, strnlen(psText, N));
}

// A fixed field as a terminated text.
template <size_t N>
struct FieldText {
  char s[N + 1] = {};
  explicit FieldText(const char (&sField)[N]) { std::memcpy(s, sField, strnlen(sField, N)); }
};

struct FreeReply {
  void operator()(QELTCP_REPLY* r) const { std::free(r); }
};
using Reply = std::unique_ptr<QELTCP_REPLY, FreeReply>;

// One request with a fixed argument (none when nLength is 0).
inline Reply Send(KADU10API_CONTROL* p, uint8_t nFunction, const void* pArgument, size_t nLength) {
  KADU10REQ r{};
  r.function = nFunction;
  r.var.length = static_cast<uint32_t>(nLength);
  r.var.address = nLength != 0 ? const_cast<void*>(pArgument) : nullptr;
  return Reply(p->send(p, &r));
}

inline int CodeOf(const Reply& r) { return r ? r->rc : KADU10API_NOREPLY; }

// Copies at most nSize bytes of the payload; returns the bytes copied.
inline size_t CopyPayload(const QELTCP_REPLY* r, void* pTarget, size_t nSize) {
  if (r->var.address == nullptr) return 0;
  const size_t n = std::min<size_t>(nSize, r->var.length);
  std::memcpy(pTarget, r->var.address, n);
  return n;
}

}  // namespace kadu10api

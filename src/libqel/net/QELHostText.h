// The text of an address and the name a reverse lookup found for it (NULL
// for none), in the forms QELTCP_GetHostR gives. Kept apart from the lookup
// so its forms can be checked without a resolver.
#pragma once

#include <cstddef>
#include <cstdint>

char* QELTCP_FormatHostR(uint32_t nIP, const char* psName, char* pBuffer, size_t nBufferLength, int bResolve);

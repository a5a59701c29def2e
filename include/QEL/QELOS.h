// Operating-system codes: one byte in every request header and in the
// program identity.
#pragma once

#include <cstddef>
#include <cstdint>

// The name of the code's low 8 bits ("Unknown (%u)" for codes without one),
// cut to nResultSize - 1 characters; returns psResult.
char* GetOSText(uint32_t nOS, char* psResult, size_t nResultSize);
// This system's code.
uint8_t GetOSVersion();

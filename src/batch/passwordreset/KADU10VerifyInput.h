// The reset program's value prompt.
#pragma once

#include <cstdio>

inline constexpr size_t KADU10_INPUTSIZE = 256;

// Without bInteractive: a non-empty psValue, else NULL. With it, as long as
// the value is empty, asks on pOut "Please enter a value for <name> (or
// EXIT): " and reads a line from pIn, keeping only its printable characters;
// "EXIT" (any case) or the end of input gives NULL. bSecret reads without
// echo when pIn is a terminal. The answer is kept in psBuffer
// (KADU10_INPUTSIZE bytes).
const char* VerifyInput(const char* psValue, const char* psName, char* psBuffer, int bInteractive, int bSecret,
                        FILE* pIn, FILE* pOut);

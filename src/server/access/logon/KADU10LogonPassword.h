// The digest a LOGON offers when its flags say the password comes as text.
#pragma once

#include <cstdint>
#include <span>

// Digests psPassword (256 characters) when it is not empty, else psPasswd
// (16 characters) read as text. Either field may be full with no NUL; each
// is read only within its width. 1, or 0 when no digest can be made.
int KADU10LogonTextDigest(std::span<const char, 256> psPassword, std::span<const char, 16> psPasswd,
                          uint8_t (&aDigest)[16]);

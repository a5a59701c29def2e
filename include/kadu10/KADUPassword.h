// The password digest that logon requests carry and the password database
// stores. Client, server and batch programs must all make it alike.
#pragma once

#include <cstddef>

inline constexpr size_t KADU_PASSWORD_DIGEST_SIZE = 16;

// A text of exactly 32 characters from "0123456789ABCDEF" is the digest in
// hexadecimal and is taken as it is; any other text (lower-case hex included)
// is digested with MD5. NULL counts as the empty text.
// Returns KADU_PASSWORD_DIGEST_SIZE bytes in a buffer of the calling thread,
// valid until that thread's next call; NULL when MD5 is not available.
const unsigned char* KADUEncryptPassword(const char* psPassword);
// The same digest into the caller's buffer, which the caller wipes when done:
// the server keeps no digest of a password in a buffer of its threads.
// false (buffer zeroed) when MD5 is not available.
bool KADUEncryptPasswordTo(const char* psPassword, unsigned char (&aDigest)[KADU_PASSWORD_DIGEST_SIZE]);

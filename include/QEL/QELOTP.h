// One-time passwords: base-32 secret keys and the HOTP (RFC 4226) and TOTP
// (RFC 6238) codes computed from them with HMAC-SHA1.
// Key texts are groups of 8 characters, 5 bytes each, most significant bit
// first (RFC 4648); case does not matter, and 0, 1 and 8 read as O, L and B.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Created keys take their characters from the first 31 only (A-Z, 2-6).
inline constexpr char QELOTP_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456=";

// Returned by HOTP and TOTP when no digest can be computed; never a code,
// since every code is below 2^31.
inline constexpr uint32_t QELOTP_FAIL = UINT32_MAX;

// 0 when k[0..len) is a valid key text, 1 when not. pos is not used.
int validate_b32key(const char* k, size_t len, size_t pos);

// Fills k with len characters drawn uniformly from the system's secure random
// source; writes no NUL. Returns 1, or 0 with k untouched when the random
// source fails.
int create_b32key(char* k, size_t len);

// Decodes *k in place (the bytes overwrite the start of the text) and writes a
// NUL after them; returns the number of bytes. len must be a multiple of 8 and
// at least 8, else nothing is touched and 0 returned. Characters are not
// checked: validate first.
int decode_b32key(uint8_t** k, size_t len);

// The RFC 4226 code of counter (HMAC over its 8 bytes big-endian), modulo
// 10^digits. Safe from several threads at once.
uint32_t HOTP(const uint8_t* key, size_t kl, uint64_t counter, int digits);

// HOTP of a time-step counter that the caller supplies; the server uses
// counter = now / 30 (T0 = 0) and 6 digits.
uint32_t TOTP(const uint8_t* key, size_t kl, uint64_t counter, int digits);

// The RFC 6238 step counter floor((now - t0) / 30); 0 before t0.
uint64_t get_time(time_t t0);

// HMAC-SHA1 of the counter's 8 bytes little-endian; unlike HOTP's. All zeros
// when no digest can be computed.
std::array<uint8_t, 20> hmac(const uint8_t* key, size_t kl, uint64_t counter);

// Dynamic truncation of a 20-byte digest to a 31-bit number.
uint32_t DT(const uint8_t* digest);

// bin modulo 10^digits (digits below 1 give 0).
uint32_t mod_hotp(uint32_t bin, int digits);

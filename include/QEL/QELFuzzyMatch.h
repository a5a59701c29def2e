// Fuzzy score of a pattern against a text: every pattern character must be
// found in order (case ignored). The score starts at 100, loses a point for
// each text character the pattern leaves unused, and gains 15 for a match on
// the first text character or right after the previous match, 30 for a
// lower-to-upper case step, 30 for a letter or digit after a separator, and
// loses 5 per character before the first match (at most 15).
// Runs in time proportional to pattern length times text length.
#pragma once

#include <cstdint>

// INT32_MIN when there is no match; 100 for an empty pattern.
int32_t fuzzy_match(const char* psPattern, const char* psText);

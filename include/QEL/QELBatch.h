// The batch framework record. Library objects print through its `print`
// member; without a record (NULL) they stay silent.
// The batch framework fills in the rest of the record.
#pragma once

enum QELBATCH_PRINT {
  QELBATCH_PRINT_ERROR = 0,
  QELBATCH_PRINT_WARNING = 1,
  QELBATCH_PRINT_NOTICE = 2,
  QELBATCH_PRINT_INFO = 3,
  QELBATCH_PRINT_DEBUG = 4,  // values above count as DEBUG
  QELBATCH_PRINT_COUNT = 5,
};

struct QELBATCH_CONTROL;

// nType is a QELBATCH_PRINT value, nID a message number 0..999, then a
// printf format and its arguments. Never fails visibly; callers ignore the
// result.
// A typedef: GCC takes the format attribute on it, not on an alias.
typedef int (*QELBATCH_PRINTPROC)(QELBATCH_CONTROL* p, int nType, int nID, const char* psFormat, ...)
    __attribute__((format(printf, 4, 5)));

struct QELBATCH_CONTROL {
  QELBATCH_PRINTPROC print;
};

// Environment lookup of the libraries and batch programs.
// With KADUENVTRACE set (decided once, at the first call) every lookup is
// traced on standard output; values of variables that hold secrets are masked.
#pragma once

const char* QELGetEnv(const char* psName);

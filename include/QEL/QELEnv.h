// Environment lookup of the libraries and batch programs.
// With KADUENVTRACE set (decided once, at the first call) every lookup is
// traced on standard output (standard error in a CGI program, whose standard
// output is its answer); values of variables that hold secrets are masked.
#pragma once

const char* QELGetEnv(const char* psName);

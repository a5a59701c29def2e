// The built-in administrator "brindlecot": created when missing, with the
// password of KADUADMINPASSWORD (unset: the empty text), and at every start
// given the administrator bit again and cleared of a revocation.
#pragma once

struct KADU10USER_CONTROL;
struct KADU10PASSWORD_CONTROL;

// 1 done, 0 when the record could not be written.
int KADU10UserAdmin_Assert(KADU10USER_CONTROL* p, KADU10PASSWORD_CONTROL* pPassword);

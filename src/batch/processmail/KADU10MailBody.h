// One body line per spool record, by the record's type.
#pragma once

#include <string>

#include "kadu10/KADU10MailSpool.h"

// The line (ending in CR LF) for the record, or an empty text when its type
// has no line or it has too few fields. psTime is the record's time as text.
// Fields are parsed from a terminated copy of the text; CR and LF in them
// become blanks so that a field cannot end the line.
std::string KADU10MailBody_Line(const KADU10EMAILSPOOL& oRecord, const char* psTime);

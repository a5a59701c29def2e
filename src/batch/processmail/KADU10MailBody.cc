// The body lines of the mail program's table.
#include "KADU10MailBody.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QEL/QELCSV.h"

namespace {

using Fields = std::vector<std::string>;
using LineProc = std::string (*)(const char* psTime, const Fields& f);

// Each %s takes the next value in order. Once the values run out, a %s is copied as it stands, and
// any other character, a lone % included, is copied unchanged. Example: "%s: #%s." with {"t","42"}
// gives "t: #42.".
std::string Format(const char* psFormat, std::initializer_list<const char*> aValues) {
  // The formats below take only %s; the values are at most a record long.
  std::string s;
  auto it = aValues.begin();
  for (const char* pc = psFormat; *pc != '\0'; ++pc) {
    if (pc[0] == '%' && pc[1] == 's' && it != aValues.end()) {
      s += *it++;
      ++pc;
    } else {
      s.push_back(*pc);
    }
  }
  return s;
}

// Each handler checks the field count first and answers an empty text when fields are missing, so
// the record gets no line; extra fields are ignored.
std::string LogonFailure(const char* t, const Fields& f) {
  if (f.size() < 2) return {};
  return Format("%s: Failed logon to your Velmorand account from %s: %s.\r\n", {t, f[0].c_str(), f[1].c_str()});
}

std::string ConsignStatus(const char* t, const Fields& f) {
  if (f.size() < 2) return {};
  return Format("%s: Consignment #%s has changed status to %s.\r\n", {t, f[0].c_str(), f[1].c_str()});
}

// Only this handler needs an exact count. Field 1 is the consignment and field 0 the customer, and
// any other count still yields a Syntax Error line rather than none.
std::string ConsignCast(const char* t, const Fields& f) {
  if (f.size() == 3)
    return Format("%s: Consignment #%s has been created for customer %s by %s.\r\n",
                  {t, f[1].c_str(), f[0].c_str(), f[2].c_str()});
  if (f.size() == 4)
    return Format("%s: Consignment #%s has been created for customer %s by %s. Due(%s)\r\n",
                  {t, f[1].c_str(), f[0].c_str(), f[2].c_str(), f[3].c_str()});
  return Format("%s: Consignment Syntax Error\r\n", {t});
}

std::string UserDeleted(const char* t, const Fields& f) {
  if (f.size() < 4) return {};
  return Format("%s: A Velmorand User(%s) Group(%s) Role(%s) has been deleted by User(%s)\r\n",
                {t, f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str()});
}

std::string UserAdded(const char* t, const Fields& f) {
  if (f.size() < 4) return {};
  return Format("%s: A new Velmorand User(%s) has been added into Group(%s) Role(%s) by User(%s)\r\n",
                {t, f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str()});
}

std::string UserRole(const char* t, const Fields& f) {
  if (f.size() < 5) return {};
  return Format("%s: A Velmorand User(%s) Group(%s) has been moved from Role(%s) to Role(%s) by User(%s)\r\n",
                {t, f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str()});
}

struct Handler {
  int32_t nType;
  LineProc proc;
};

// Sorted by type for the bisection.
constexpr std::array<Handler, 6> kHandlers = {{
    {KADU10_EMAIL_LOGONFAILURE, LogonFailure},
    {KADU10_EMAIL_CONSIGNSTATUS, ConsignStatus},
    {KADU10_EMAIL_CONSIGNCAST, ConsignCast},
    {KADU10_EMAIL_USERDELETED, UserDeleted},
    {KADU10_EMAIL_USERADDED, UserAdded},
    {KADU10_EMAIL_USERROLE, UserRole},
}};

// The extra zero byte of aText ends a text that fills the whole field. The fields come out in
// order, split at ';', and each is copied into a string before the array is freed.
Fields Split(const KADU10EMAILSPOOL& oRecord) {
  // A text may fill all 1024 bytes with no NUL: parse a terminated copy.
  std::array<char, KADU10_EMAILSPOOL_TEXT + 1> aText{};
  std::memcpy(aText.data(), oRecord.text, KADU10_EMAILSPOOL_TEXT);
  QELARRAY_CONTROL oArray;
  const size_t nFields = QELCSV_Parse(aText.data(), KADU10_EMAILSPOOL_TEXT, ';', &oArray);
  Fields a;
  for (uint32_t n = 0; n < nFields; ++n) {
    std::string s = *static_cast<char**>(oArray.get(&oArray, n, 0));
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    a.push_back(std::move(s));
  }
  oArray.term(&oArray);
  return a;
}

}  // namespace

std::string KADU10MailBody_Line(const KADU10EMAILSPOOL& oRecord, const char* psTime) {
  // lower_bound depends on kHandlers staying sorted by nType. It finds the first handler whose
  // type is not below the record's, and the equality test turns an unlisted type into an empty
  // text.
  const auto it = std::lower_bound(kHandlers.begin(), kHandlers.end(), oRecord.type,
                                   [](const Handler& h, int32_t n) { return h.nType < n; });
  if (it == kHandlers.end() || it->nType != oRecord.type) return {};
  return it->proc(psTime, Split(oRecord));
}

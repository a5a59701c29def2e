// CGI/1.1 form handling: one form read per process, parsed per round.
#include "QEL/QELCGI.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One per process, reached through State(). The input is read once and kept in sRaw, while fields
// and cookies are freed when the last round ends and rebuilt later. nRounds counts Init calls not
// yet matched by End.
struct FormState {
  bool bRead = false;  // the input was taken (successfully or not)
  bool bRefused = false;
  std::string sRaw;
  std::string sError;
  int nRounds = 0;
  bool bHeaderSent = false;
  Fields oFields;
  Fields oCookies;
  bool bParsed = false;
};

FormState& State() {
  static FormState o;
  return o;
}

// Returns -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      sOut += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      sOut += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      sOut += s[i];
    }
  }
  return sOut;
}

// Items that are empty after trimming are skipped, and an item without '=' gets an empty value.
// "x=1&&y" gives (x,"1") and (y,""). Cookies trim leading blanks, as in "a=1; b=2".
Fields Split(std::string_view s, char cSeparator, bool bTrimBlanks) {
  Fields o;
  while (!s.empty()) {
    const size_t nEnd = s.find(cSeparator);
    std::string_view sItem = s.substr(0, nEnd);
    s = nEnd == std::string_view::npos ? std::string_view{} : s.substr(nEnd + 1);
    while (bTrimBlanks && !sItem.empty() && sItem.front() == ' ') sItem.remove_prefix(1);
    if (sItem.empty()) continue;
    const size_t nEq = sItem.find('=');
    if (nEq == std::string_view::npos)
      o.emplace_back(Decode(sItem), std::string{});
    else
      o.emplace_back(Decode(sItem.substr(0, nEq)), Decode(sItem.substr(nEq + 1)));
  }
  return o;
}

// The first character must be a digit and nothing may follow the number, so "-1", " 5" and "5x"
// are all refused.
std::optional<size_t> ParseLength(const char* psLength) {
  if (psLength == nullptr || *psLength < '0' || *psLength > '9') return std::nullopt;
  errno = 0;
  char* psEnd = nullptr;
  const unsigned long long n = std::strtoull(psLength, &psEnd, 10);
  if (errno != 0 || *psEnd != '\0') return std::nullopt;
  return static_cast<size_t>(n);
}

bool ReadBody(FormState& o) {
  const char* psLength = std::getenv("CONTENT_LENGTH");
  const auto nLength = ParseLength(psLength);
  // A length of zero is refused along with a missing or oversized one.
  if (!nLength || *nLength < 1 || *nLength > QELCGI_MAX_BODY) {
    o.sError = "POST body length " + std::string(psLength ? psLength : "(none)") + " is not 1 to " +
               std::to_string(QELCGI_MAX_BODY) + " bytes";
    return false;
  }
  o.sRaw.resize(*nLength);
  size_t nDone = 0;
  // Reads until all bytes are in or until end of input or an error; an interrupted read is
  // retried.
  while (nDone < *nLength) {
    const ssize_t n = read(STDIN_FILENO, o.sRaw.data() + nDone, *nLength - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<size_t>(n);
  }
  if (nDone != *nLength) {
    o.sError = "POST body ended after " + std::to_string(nDone) + " of " + std::to_string(*nLength) + " bytes";
    o.sRaw.clear();
    return false;
  }
  return true;
}

// Later calls keep the first outcome for the life of the process, even after QELCGI_End.
void ReadOnce(FormState& o) {
  if (o.bRead) return;
  o.bRead = true;
  const char* psMethod = std::getenv("REQUEST_METHOD");
  // Any method other than POST, or none at all, reads QUERY_STRING instead.
  if (psMethod != nullptr && strcasecmp(psMethod, "POST") == 0) {
    o.bRefused = !ReadBody(o);
  } else {
    const char* psQuery = std::getenv("QUERY_STRING");
    o.sRaw = psQuery ? psQuery : "";
  }
}

// The first matching name wins, and an empty value returns null just as a missing name does.
const char* Find(const Fields& o, const char* psName, bool bNoCase) {
  if (psName == nullptr) return nullptr;
  for (const auto& [sName, sValue] : o) {
    const bool bSame = bNoCase ? strcasecmp(sName.c_str(), psName) == 0 : sName == psName;
    if (bSame) return sValue.empty() ? nullptr : sValue.c_str();
  }
  return nullptr;
}

}  // namespace

int QELCGI_Init() {
  FormState& o = State();
  // Cookies are parsed only when the first round begins.
  if (o.nRounds++ == 0) {
    const char* psCookies = std::getenv("HTTP_COOKIE");
    o.oCookies = psCookies ? Split(psCookies, ';', true) : Fields{};
  }
  return 1;
}

int QELCGI_ProcessForm() {
  FormState& o = State();
  ReadOnce(o);
  // A refused body makes every call fail; its reason is in QELCGI_Error.
  if (o.bRefused) return 0;
  if (!o.bParsed) {
    o.oFields = Split(o.sRaw, '&', false);
    o.bParsed = true;
  }
  return 1;
}

const char* QELCGI_Error() { return State().sError.c_str(); }

const char* QELCGI_Param(const char* psName) { return Find(State().oFields, psName, false); }

const char* QELCGI_ParamNoCase(const char* psName) { return Find(State().oFields, psName, true); }

const char* QELCGI_Cookie(const char* psName) { return Find(State().oCookies, psName, false); }

// The caller owns the returned copy and frees it with free().
char* QELCGI_Unescape(const char* psText) {
  if (psText == nullptr) return nullptr;
  const std::string s = Decode(psText);
  return strdup(s.c_str());
}

// The header counts as sent even if writing fails; the function returns 1 only when the flush
// succeeds.
int QELCGI_SendHeader(const char* psLine) {
  State().bHeaderSent = true;
  std::fputs(psLine ? psLine : "", stdout);
  std::fputs("\r\n", stdout);
  return std::fflush(stdout) == 0;
}

int QELCGI_HeaderSent() { return State().bHeaderSent ? 1 : 0; }

void QELCGI_End() {
  FormState& o = State();
  // Only the End that matches the first Init frees anything, and an End with no rounds open does
  // nothing. Swapping with empty vectors releases their memory, which clear would keep.
  if (o.nRounds == 0 || --o.nRounds > 0) return;
  Fields().swap(o.oFields);
  Fields().swap(o.oCookies);
  o.bParsed = false;
}

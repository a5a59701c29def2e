// One message: the envelope, the headers, the body texts and the end.
// Texts that come from records reach commands and headers only after they
// were checked or made harmless here.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "QELSMTPInternal.h"

namespace {

// An address with a control character or an angle bracket could end the
// command line or the address early.
bool AddressIsSafe(const char* psAddress) {
  for (const unsigned char* pc = reinterpret_cast<const unsigned char*>(psAddress); *pc != '\0'; ++pc)
    if (*pc < 0x20 || *pc == 0x7F || *pc == '<' || *pc == '>') return false;
  return true;
}

// A display name between double quotes: no line breaks, quotes escaped.
std::string QuotedText(const char* psText) {
  std::string s;
  for (const unsigned char* pc = reinterpret_cast<const unsigned char*>(psText); *pc != '\0'; ++pc) {
    if (*pc < 0x20 || *pc == 0x7F) {
      s.push_back(' ');
      continue;
    }
    if (*pc == '"' || *pc == '\\') s.push_back('\\');
    s.push_back(static_cast<char>(*pc));
  }
  return s;
}

// Header text with every line ended by CR LF, as servers require.
std::string CRLFLines(std::string_view sText) {
  std::string s;
  for (size_t n = 0; n < sText.size(); ++n) {
    if (sText[n] == '\n' && (n == 0 || sText[n - 1] != '\r')) s.push_back('\r');
    s.push_back(sText[n]);
  }
  return s;
}

// The subject on one line.
std::string OneLine(const char* psText) {
  std::string s(psText);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// After MAIL FROM was accepted, a refused step leaves a transaction open on
// the server; RSET ends it so that the next MAIL FROM is not refused.
void Reset(QELSMTP_CONTROL* p, int nSocket) {
  if (QELSMTP_Send(p, nSocket, "RSET\r\n")) p->Get(p, nSocket, '2', nullptr);
}

int Fail(int* pnReason, int nReason) {
  if (pnReason != nullptr) *pnReason = nReason;
  return 0;
}

int SendHeaders(QELSMTP_CONTROL* p, int nSocket, const QELSMTP_HEADERS* pHeaders) {
  std::string s = "From: \"" + QuotedText(pHeaders->fromname) + "\" <" + pHeaders->fromaddress + ">\r\n";
  s += "To: \"" + QuotedText(pHeaders->toname) + "\" <" + pHeaders->toaddress + ">\r\n";
  if (pHeaders->customheaders != nullptr) s += CRLFLines(pHeaders->customheaders);
  if (p->bHTML) {
    s += "MIME-Version: 1.0\r\n";
    s += std::string("Content-Type: multipart/alternative; boundary=\"") + p->sMIMEBoundary + "\"\r\n";
  }
  s += "Subject: ";
  s += pHeaders->subject != nullptr ? OneLine(pHeaders->subject) : std::string("No-Subject Supplied");
  s += "\r\n\r\n";
  return QELSMTP_Send(p, nSocket, s);
}

}  // namespace

int QELSMTP_Start(QELSMTP_CONTROL* p, int nSocket, QELSMTP_HEADERS* pHeaders, int* pnReason) {
  if (pHeaders->fromaddress == nullptr) return Fail(pnReason, SMTP_FAIL_NOFROM);
  if (pHeaders->toaddress == nullptr) return Fail(pnReason, SMTP_FAIL_NOTO);
  if (!AddressIsSafe(pHeaders->fromaddress)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Refused from address holding a control character or angle bracket");
    return Fail(pnReason, SMTP_FAIL_MAILFROM);
  }
  if (!AddressIsSafe(pHeaders->toaddress)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Refused to address holding a control character or angle bracket");
    return Fail(pnReason, SMTP_FAIL_RCPT);
  }
  if (pHeaders->fromname == nullptr) pHeaders->fromname = pHeaders->fromaddress;
  if (pHeaders->toname == nullptr) pHeaders->toname = pHeaders->toaddress;
  QELSMTP_PRINT(p, QELBATCH_PRINT_INFO, 0, "Sending Email to: %s", pHeaders->toaddress);

  char sReply[QELSMTP_REPLYSIZE];
  const std::string sFrom = std::string("MAIL FROM:<") + pHeaders->fromaddress + ">\r\n";
  if (!QELSMTP_Send(p, nSocket, sFrom) || !p->Get(p, nSocket, '2', sReply)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Mail Server did not like from address (%s): %s", pHeaders->fromaddress,
                  sReply);
    return Fail(pnReason, SMTP_FAIL_MAILFROM);
  }
  const std::string sTo = std::string("RCPT TO:<") + pHeaders->toaddress + ">\r\n";
  if (!QELSMTP_Send(p, nSocket, sTo) || !p->Get(p, nSocket, '2', sReply)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Mail Server did not like to address: %s", sReply);
    Reset(p, nSocket);
    return Fail(pnReason, SMTP_FAIL_RCPT);
  }
  if (!QELSMTP_Send(p, nSocket, "DATA\r\n") || !p->Get(p, nSocket, '3', sReply)) {
    Reset(p, nSocket);
    return Fail(pnReason, SMTP_FAIL_DATA);
  }
  if (!SendHeaders(p, nSocket, pHeaders)) return Fail(pnReason, SMTP_FAIL_DATA);
  p->bStarted = 1;
  p->nBodyColumn = 0;
  return 1;
}

int QELSMTP_PutEx(QELSMTP_CONTROL* p, int nSocket, const char* psFormat, ...) {
  auto pBuffer = std::make_unique_for_overwrite<char[]>(QELSMTP_PUTSIZE);
  va_list args;
  va_start(args, psFormat);
  const int n = std::vsnprintf(pBuffer.get(), QELSMTP_PUTSIZE, psFormat, args);
  va_end(args);
  if (n < 0) return 0;
  const std::string_view sText(pBuffer.get(), std::min<size_t>(static_cast<size_t>(n), QELSMTP_PUTSIZE - 1));
  if (!p->bStarted) return QELSMTP_Send(p, nSocket, sText);
  // In the body a line of its own "." would end the message: double the
  // dot. Servers refuse lines over 998 characters: fold them.
  std::string s;
  s.reserve(sText.size() + 8);
  for (char c : sText) {
    if (c == '\r' || c == '\n') {
      s.push_back(c);
      if (c == '\n') p->nBodyColumn = 0;
      continue;
    }
    if (p->nBodyColumn >= QELSMTP_LINE_MAX - 1) {
      s += "\r\n";
      p->nBodyColumn = 0;
    }
    if (p->nBodyColumn == 0 && c == '.') {
      s.push_back('.');
      ++p->nBodyColumn;
    }
    s.push_back(c);
    ++p->nBodyColumn;
  }
  return QELSMTP_Send(p, nSocket, s);
}

int QELSMTP_End(QELSMTP_CONTROL* p, int nSocket) {
  if (!p->bStarted) return 1;
  p->bStarted = 0;
  char sReply[QELSMTP_REPLYSIZE] = {};
  const int bOK = QELSMTP_Send(p, nSocket, "\r\n.\r\n") && p->Get(p, nSocket, '2', sReply);
  QELSMTP_PRINT(p, QELBATCH_PRINT_INFO, 0, "Email Completed: %s", sReply);
  return bOK;
}

int QELSMTP_MIME(QELSMTP_CONTROL* p, int nSocket, int bStart) {
  const std::string s = std::string("--") + p->sMIMEBoundary + (bStart ? "\r\n" : "--\r\n");
  return QELSMTP_Send(p, nSocket, s);
}

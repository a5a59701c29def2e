// The Slack incoming-webhook notice: end of run and sendmessage.
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "QEL/QELEnv.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELBatchInternal.h"

namespace {

constexpr size_t kTextSize = 1024;  // longer texts are cut

// Holds the texts of one webhook attachment, each cut to kTextSize less one character.
struct Notice {
  std::array<char, kTextSize> sPretext{};
  std::array<char, kTextSize> sText{};
  std::array<char, kTextSize> sFooter{};
  const char* psColor = nullptr;  // NULL: no colour member
  // False leaves the footer member out of the JSON.
  bool bFooter = true;
};

void Put(std::array<char, kTextSize>& s, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
void Put(std::array<char, kTextSize>& s, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  // vsnprintf cuts the text to fit and always terminates it.
  std::vsnprintf(s.data(), s.size(), psFormat, args);
  va_end(args);
}

void AddIfSet(cJSON* pObject, const char* psMember, const char* psVariable) {
  // A member is added only when its environment variable is set; otherwise the member is left out.
  if (const char* ps = QELGetEnv(psVariable); ps != nullptr) cJSON_AddStringToObject(pObject, psMember, ps);
}

// Builds channel, username, icon_url and an attachments array with one object holding pretext,
// text, color, footer and fields. The optional members appear only when set, and the caller owns
// the tree.
cJSON* BuildBody(QELBATCH_CONTROL* p, const Notice& o) {
  cJSON* pRoot = cJSON_CreateObject();
  AddIfSet(pRoot, "channel", "KADUSLACKCHANNEL");
  AddIfSet(pRoot, "username", "KADUSLACKUSER");
  AddIfSet(pRoot, "icon_url", "KADUSLACKICON");
  cJSON* pAttachments = cJSON_AddArrayToObject(pRoot, "attachments");
  cJSON* pOne = cJSON_CreateObject();
  cJSON_AddItemToArray(pAttachments, pOne);
  cJSON_AddStringToObject(pOne, "pretext", o.sPretext.data());
  cJSON_AddStringToObject(pOne, "text", o.sText.data());
  if (o.psColor != nullptr) cJSON_AddStringToObject(pOne, "color", o.psColor);
  if (o.bFooter) cJSON_AddStringToObject(pOne, "footer", o.sFooter.data());
  const char* psNotes = QELGetEnv("KADUSLACKNOTES");
  // KADUSLACKNOTES overrides the record's notes; with neither set, no fields array is added.
  if (psNotes == nullptr) psNotes = p->psNotes;
  if (psNotes != nullptr) {
    cJSON* pFields = cJSON_AddArrayToObject(pOne, "fields");
    cJSON* pField = cJSON_CreateObject();
    cJSON_AddItemToArray(pFields, pField);
    cJSON_AddStringToObject(pField, "title", "Notes");
    std::array<char, kTextSize> sNotes{};
    // Notes pass through a fixed buffer, so longer notes are cut to 1023 characters.
    std::snprintf(sNotes.data(), sNotes.size(), "%s", psNotes);
    cJSON_AddStringToObject(pField, "value", sNotes.data());
    cJSON_AddFalseToObject(pField, "short");
  }
  return pRoot;
}

void Post(QELBATCH_CONTROL* p, const Notice& o) {
  p->print(p, QELBATCH_PRINT_INFO, 0, "Sending program end message via Slack");
  // Global init and cleanup bracket each post, so each call stands on its own.
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* pCurl = curl_easy_init();
  // If no handle can be made, nothing is sent and nothing is logged.
  if (pCurl == nullptr) {
    curl_global_cleanup();
    return;
  }
  // The unique_ptrs free the JSON tree and its printed text on every path out.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> pBody(BuildBody(p, o), cJSON_Delete);
  std::unique_ptr<char, decltype(&std::free)> psBody(cJSON_Print(pBody.get()), std::free);
  const char* psURL = QELGetEnv("KADUSLACKURL");
  curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
  curl_easy_setopt(pCurl, CURLOPT_URL, psURL ? psURL : "");
  // If printing the JSON failed, an empty body is posted.
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, psBody ? psBody.get() : "");
  // Without this callback libcurl would write the webhook's answer to standard output, mixing it
  // into a CGI response.
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, QELBatchCURLWrite);
  const CURLcode nRc = curl_easy_perform(pCurl);
  // A failed send is logged as an error, and the function returns normally.
  if (nRc != CURLE_OK) p->print(p, QELBATCH_PRINT_ERROR, 0, "Slack send failed: %s", curl_easy_strerror(nRc));
  curl_easy_cleanup(pCurl);
  curl_global_cleanup();
}

}  // namespace

// Returning the full size tells libcurl that all data was taken; a smaller value would abort the
// transfer.
size_t QELBatchCURLWrite(char*, size_t nSize, size_t nCount, void*) { return nSize * nCount; }

namespace qelbatch {

void SendEndMessage(QELBATCH_CONTROL* p, int nResult, unsigned nMinutes, unsigned nSeconds) {
  Notice o;
  const char* psOutcome = nResult == 0 ? "Success" : "Failure";
  // The asterisks are Slack bold markup around the program name.
  Put(o.sPretext, "Velmorand *%s* (build %s)", p->psProgram, p->psCompiledDate);
  // For RC=1 with a redirected log "/tmp/run.log", the text reads "Ended with RC=*1* (Failure)
  // File(/tmp/run.log)".
  if (p->bPrintRedirectFile && p->psPrintFile != nullptr)
    Put(o.sText, "Ended with RC=*%u* (%s) File(%s)", static_cast<unsigned>(nResult), psOutcome, p->psPrintFile);
  else
    Put(o.sText, "Ended with RC=*%u* (%s)", static_cast<unsigned>(nResult), psOutcome);
  // Only failures get a colour; success leaves the attachment uncoloured.
  if (nResult != 0) o.psColor = "#D00000";
  // When an error was logged, the footer adds the first one after the elapsed time.
  if (p->psMessage != nullptr)
    Put(o.sFooter, "Elapsed time %u minutes and %u seconds. *%s*", nMinutes, nSeconds, p->psMessage);
  else
    Put(o.sFooter, "Elapsed time %u minutes and %u seconds", nMinutes, nSeconds);
  Post(p, o);
}

int SendMessage(QELBATCH_CONTROL* p, const char* psHeader, const char* psText, const char* psFooter,
                const char* psColor) {
  Notice o;
  // A NULL header or text becomes an empty string; a NULL colour or footer leaves that member out.
  Put(o.sPretext, "%s", psHeader ? psHeader : "");
  Put(o.sText, "%s", psText ? psText : "");
  o.psColor = psColor;
  o.bFooter = psFooter != nullptr;
  if (psFooter != nullptr) Put(o.sFooter, "%s", psFooter);
  Post(p, o);
  // Returns 1 whatever the outcome of the send.
  return 1;
}

}  // namespace qelbatch

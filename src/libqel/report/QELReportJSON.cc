// JSON output: one object per heading in one root array.
#include <cjson/cJSON.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "QEL/QELReport.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

// Turns headings into JSON keys in place, lowercasing them and replacing spaces with '-', so
// "Total Amount" becomes "total-amount".
int QELReport_JSON_Init(QELREPORT_CONTROL* p) {
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    for (char* s = p->oColumns[i].sHeading; *s != '\0'; ++s)
      *s = *s == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
  }
  return 1;
}

namespace qelreport {

// Each heading adds one object to the root array. Its records array becomes the target of later
// records, so records always go under the latest heading.
void JSONHeading(QELREPORT_CONTROL* p, const char* psTitle, const std::string& sTime) {
  cJSON* pReport = cJSON_CreateObject();
  cJSON_AddStringToObject(pReport, "title", psTitle);
  cJSON_AddStringToObject(pReport, "creation_time", sTime.c_str());
  if (p->nID) cJSON_AddNumberToObject(pReport, "report_id", p->nID);
  p->pJSONRecordArray = cJSON_AddArrayToObject(pReport, "records");
  cJSON_AddItemToArray(p->pJSONRoot, pReport);
  p->pJSONCurrentReport = pReport;
}

// Only visible columns become keys. A missing token gives an empty string, so every record carries
// the same keys.
void JSONRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  if (p->pJSONRecordArray == nullptr) return;  // no heading yet
  cJSON* pRecord = cJSON_CreateObject();
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    if (!IsVisible(p, i)) continue;
    std::string sValue = i < oTokens.size() ? oTokens[i] : std::string();
    QELStrTrim(sValue.data());
    cJSON_AddStringToObject(pRecord, p->oColumns[i].sHeading, sValue.c_str());
  }
  cJSON_AddItemToArray(p->pJSONRecordArray, pRecord);
}

// The whole tree is printed in one piece at term time. QELReport_Term deletes it afterwards.
void JSONTerm(QELREPORT_CONTROL* p) {
  if (p->pJSONRoot == nullptr) return;
  char* psText = cJSON_Print(p->pJSONRoot);
  if (psText == nullptr) {
    Fail(p, "JSON report could not be formed: out of memory");
    return;
  }
  Write(p, psText);
  cJSON_free(psText);
}

}  // namespace qelreport

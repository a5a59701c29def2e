// The report's CGI answer: the format comes from the request's one form
// parse, headers go out through the CGI layer.
#include "QEL/QELCGI.h"
#include "QELReportInternal.h"

namespace qelreport {

std::string CGIFormatName() {
  std::string sName;
  QELCGI_Init();
  if (QELCGI_ProcessForm()) {
    if (const char* psValue = QELCGI_ParamNoCase("RPT")) sName = psValue;
  }
  QELCGI_End();
  return sName;
}

void CGIHeader(const char* psLine) { QELCGI_SendHeader(psLine); }

}  // namespace qelreport

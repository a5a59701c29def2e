// The optional configuration file (libconfig syntax).
#include <cstddef>

#define SYSLOG_NAMES
#include <strings.h>
#include <syslog.h>

#include "QEL/QELBatch.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELBatchInternal.h"

namespace {

// Used whenever syslog is enabled but no known facility is named.
constexpr int kDefaultFacility = LOG_LOCAL0;

int FacilityByName(const char* psName) {
  // The glibc facilitynames table, made visible by SYSLOG_NAMES, is matched without regard to
  // case.
  for (const CODE* c = facilitynames; c->c_name != nullptr; ++c)
    if (strcasecmp(c->c_name, psName) == 0) return c->c_val;
  return kDefaultFacility;
}

void ReadSyslog(QELBATCH_CONTROL* p) {
  int bEnable = 0;
  // A missing or non-boolean enable setting leaves syslog off.
  if (config_lookup_bool(&p->oConfig, "options.syslog.enable", &bEnable) != CONFIG_TRUE || !bEnable) return;
  p->bSyslog = 1;
  p->nSyslogFacility = kDefaultFacility;
  const char* psFacility = nullptr;
  if (config_lookup_string(&p->oConfig, "options.syslog.facility", &psFacility) == CONFIG_TRUE)
    p->nSyslogFacility = FacilityByName(psFacility);
  // openlog keeps the ident pointer, so psProgram must stay valid while syslog is used.
  openlog(p->psProgram, 0, p->nSyslogFacility);
}

}  // namespace

int QELBatch_ReadConfig(QELBATCH_CONTROL* p, const char* psConfigFile) {
  // No file named means nothing to read, which counts as success.
  if (psConfigFile == nullptr || *psConfigFile == '\0') return 1;
  p->print(p, QELBATCH_PRINT_INFO, 0, "Reading Config File %s", psConfigFile);
  // The status stays 0 after a failed read, and nothing from the file is used.
  p->nConfigFileStatus = config_read_file(&p->oConfig, psConfigFile) == CONFIG_TRUE ? 1 : 0;
  if (!p->nConfigFileStatus) {
    const char* psError = config_error_text(&p->oConfig);
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Load of config file failed: Line(%u) - Error(%s)",
             static_cast<unsigned>(config_error_line(&p->oConfig)), psError ? psError : "unknown");
    return 0;
  }
  if (config_lookup(&p->oConfig, "options") != nullptr) {
    ReadSyslog(p);
    const char* psPrefix = nullptr;
    if (config_lookup_string(&p->oConfig, "options.stdout.prefix", &psPrefix) == CONFIG_TRUE)
      qelbatch::WriteStdoutText(psPrefix);
  }
  config_setting_t* pFilters = config_lookup(&p->oConfig, "options.filters");
  // Filters are kept only when the setting is a list; any other shape is ignored as if absent.
  p->pFilters = pFilters != nullptr && config_setting_is_list(pFilters) ? pFilters : nullptr;
  return 1;
}

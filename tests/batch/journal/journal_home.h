// A database home whose journal the server's own journal code writes, plus
// records with chosen times in the same layout; and a run of the journal
// probe on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "batch/framework/probe_runner.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10StatData.h"
#include "server/db_home.h"

namespace jtest {

// Seconds since the epoch of a UTC time.
inline uint32_t At(int nYear, int nMonth, int nDay, int nHour = 12, int nMinute = 0, int nSecond = 0) {
  tm o{};
  o.tm_year = nYear - 1900;
  o.tm_mon = nMonth - 1;
  o.tm_mday = nDay;
  o.tm_hour = nHour;
  o.tm_min = nMinute;
  o.tm_sec = nSecond;
  return static_cast<uint32_t>(timegm(&o));
}

class JournalHome {
 public:
  JournalHome() {
    EXPECT_EQ(oHome_.Open(), 1);
    EXPECT_EQ(KADU10JournalControl_Init(oHome_.core(), journal(), oHome_.db()), 1);
  }
  ~JournalHome() { Close(); }

  // Through the server's write: stamped now.
  void Write(uint16_t nType, uint8_t nSeed) {
    std::vector<uint8_t> o(KADU10_STATDATA_MAX, nSeed);
    ASSERT_EQ(journal()->write(journal(), nType, o.data(), nullptr), 0);
  }
  // A record with a chosen time; the stored length may differ from the bytes.
  void Put(uint32_t nTime, uint16_t nType, uint8_t nSeed, int nStoredLength = -1, int nBytes = -1) {
    const int32_t nLength = KADU10StatPayloadLength(nType);
    if (nBytes < 0) nBytes = nLength;
    if (nStoredLength < 0) nStoredLength = nLength;
    std::vector<uint8_t> o(KADU10_STATDATA_HEAD + static_cast<size_t>(nBytes), nSeed);
    const uint32_t nTimeLE = htole32(nTime);
    const uint16_t nTypeLE = htole16(nType), nLengthLE = htole16(static_cast<uint16_t>(nStoredLength));
    std::memcpy(o.data(), &nTimeLE, 4);
    std::memcpy(o.data() + 4, &nTypeLE, 2);
    std::memcpy(o.data() + 6, &nLengthLE, 2);
    Append(o);
  }
  void Append(std::vector<uint8_t>& o) {
    db_recno_t nRecord = 0;
    DBT oKey = {}, oData = {};
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    oData.data = o.data();
    oData.size = static_cast<uint32_t>(o.size());
    DB* pDB = journal()->pJournal;
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, DB_APPEND), 0);
  }
  // A record with a chosen time and payload.
  void PutPayload(uint32_t nTime, uint16_t nType, const void* pPayload, size_t nLength) {
    std::vector<uint8_t> o(KADU10_STATDATA_HEAD + nLength);
    const uint32_t nTimeLE = htole32(nTime);
    const uint16_t nTypeLE = htole16(nType), nLengthLE = htole16(static_cast<uint16_t>(nLength));
    std::memcpy(o.data(), &nTimeLE, 4);
    std::memcpy(o.data() + 4, &nTypeLE, 2);
    std::memcpy(o.data() + 6, &nLengthLE, 2);
    std::memcpy(o.data() + KADU10_STATDATA_HEAD, pPayload, nLength);
    Append(o);
  }
  // Leaves the files to the reader.
  void Close() {
    if (bOpen_) {
      journal()->term(journal());
      oHome_.Close();
    }
    bOpen_ = false;
  }
  const std::string& path() const { return oHome_.home().path(); }

 private:
  KADU10JOURNAL_CONTROL* journal() { return &oHome_.core()->oJournal; }
  OpenHome oHome_;
  bool bOpen_ = true;
};

struct Walk {
  probe::Result r;
  std::vector<std::string> Texts() const {
    std::vector<std::string> v;
    for (const auto& s : r.ErrLines())
      if (s.starts_with("JRQ")) v.push_back(probe::Text(s));
    return v;
  }
  std::vector<std::string> Starting(const std::string& sHead) const {
    std::vector<std::string> v;
    for (const auto& s : Texts())
      if (s.starts_with(sHead)) v.push_back(s);
    return v;
  }
  bool Has(const std::string& sText) const {
    const auto v = Texts();
    return std::find(v.begin(), v.end(), sText) != v.end();
  }
  // Whole lines with their "JRQnnnX" head.
  bool HasLine(const std::string& sHead, const std::string& sText) const {
    const auto v = r.ErrLines();
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string& s) { return probe::Head(s) == sHead && probe::Text(s) == sText; });
  }
  std::string End() const {
    const auto v = Starting("end ");
    return v.empty() ? "(no end line)" : v.back();
  }
  std::string Result() const {
    const auto v = Starting("result=");
    return v.empty() ? "(no result line)" : v.back();
  }
  // The "first" bytes of the records handed over, in order.
  std::string Seeds() const {
    std::string s;
    for (const auto& sLine : Starting("rec ")) s += std::to_string(std::stoi(sLine.substr(sLine.find("first=") + 6))) + ",";
    return s;
  }
};

inline Walk RunWalk(const std::string& sHome, const std::string& sRange,
                    std::map<std::string, std::string> oEnv = {}) {
  probe::Options o;
  o.oArgs = {"-h", sHome, "-R", sRange};
  o.oEnv = std::move(oEnv);
  o.oEnv["KADUSTDERRNOCOLOR"] = "1";
  return Walk{probe::Run(o)};
}

}  // namespace jtest

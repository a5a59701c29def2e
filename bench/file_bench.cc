// Uploaded-file figures against a running KADU10 (bench/run_file_bench.sh
// starts one): a file of each size goes up section by section
// (UPLOADFILESECTION), is registered (ADDFILE, which reads every section
// back for its CRC), downloaded and deleted, each step in MB/s beside a bare
// loopback echo of the same bytes in the same run; the server's peak memory
// (VmHWM of its pid) after each size. With a last size given as "big", that
// file is deleted while another connection keeps uploading.
//
//   file_bench port pid [MB ...]       (default 1 100)
//
// The User-ID and password are KADUBENCHUSER (default "brindlecot") and
// KADUBENCHPASSWORD (default empty: a fresh home's built-in administrator).
#include <endian.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELTCPClient.h"
#include "bench_raw_client.h"
#include "bench_roads.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUFile.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"

namespace {

using Clock = std::chrono::steady_clock;
// Four-byte customer ID with no terminator; it is copied into every section, file key and the
// ADDCUSTOMER argument, so main adds this customer before any size runs.
constexpr char kCustomer[4] = {'B', 'N', 'C', 'H'};

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string EnvOr(const char* psName, const char* psDefault) {
  const char* ps = std::getenv(psName);
  return ps != nullptr ? ps : psDefault;
}

// Replies from the client's send are released with std::free, so a ReplyPtr frees its reply when
// it goes out of scope.
struct FreeReply {
  void operator()(QELTCP_REPLY* p) const { std::free(p); }
};
using ReplyPtr = std::unique_ptr<QELTCP_REPLY, FreeReply>;

class Connection {
 public:
  // The logon is sent only if the connect succeeded, because the && short-circuits; OK() is false
  // if either step fails.
  explicit Connection(uint16_t nPort) {
    QELTCPClient_Init(&o_);
    bOK_ = o_.connect(&o_, "127.0.0.1", std::to_string(nPort).c_str()) == 1;
    const KADULOGON oLogon =
        benchclient::LogonArgument(EnvOr("KADUBENCHUSER", "brindlecot"), EnvOr("KADUBENCHPASSWORD", "").c_str());
    bOK_ = bOK_ && RC(Send(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon))) == 0;
  }
  ~Connection() { o_.term(&o_); }
  bool OK() const { return bOK_; }
  // The request carries only a pointer to the argument, so the argument must stay alive until the
  // call returns.
  ReplyPtr Send(uint8_t nFunction, const void* pArgument, size_t nLength) {
    QELTCP_REQUEST r{};
    r.function = nFunction;
    r.version = 3;
    r.flags = 0x6000;
    r.var.length = static_cast<uint32_t>(nLength);
    r.var.address = const_cast<void*>(pArgument);
    return ReplyPtr(o_.send(&o_, &r));
  }
  // A missing reply maps to -1, so callers treat it like any failing rc.
  static int RC(const ReplyPtr& p) { return p ? p->rc : -1; }

 private:
  QELTCPCLIENT_CONTROL o_{};
  bool bOK_ = false;
};

// Rounds up: with section size S, nBytes of 2S+1 gives 3 sections, and 0 bytes gives 0.
uint32_t SectionsOf(uint64_t nBytes) {
  return static_cast<uint32_t>((nBytes + KADUFILE_SECTIONSIZE - 1) / KADUFILE_SECTIONSIZE);
}

// Uploads nBytes of a pattern; the upload number, 0 on failure. *pnCRC the CRC.
uint32_t Upload(Connection& c, uint64_t nBytes, uint32_t* pnCRC, const std::atomic<bool>* pStop = nullptr) {
  // Every section carries the same byte pattern (i*13 kept to its low byte). It is built once and
  // only the header fields change per section.
  auto p = std::make_unique<KADUFILESECTION>();
  std::memset(p.get(), 0, sizeof(*p));
  std::memcpy(p->customerID, kCustomer, 4);
  for (uint32_t i = 0; i < KADUFILE_SECTIONSIZE; ++i) p->data[i] = static_cast<uint8_t>(i * 13);
  uLong nCRC = crc32(0L, Z_NULL, 0);
  uint32_t nUpload = 0;
  const uint32_t nSections = SectionsOf(nBytes);
  for (uint32_t i = 0; i < nSections; ++i) {
    if (pStop != nullptr && pStop->load()) break;
    // Only the last section can be short: nBytes of 2.5 sections sends lengths S, S and S/2.
    const uint64_t nLeft = nBytes - uint64_t{i} * KADUFILE_SECTIONSIZE;
    const uint32_t nLength = static_cast<uint32_t>(std::min<uint64_t>(nLeft, KADUFILE_SECTIONSIZE));
    p->upload = htole32(nUpload);
    p->section = htole32(i);
    p->length = htole32(nLength);
    ReplyPtr r = c.Send(KADU10_SRVREQ_UPLOADFILESECTION, p.get(), sizeof(*p));
    // On a failed section this returns 0 and leaves *pnCRC unchanged. With nBytes 0 no section is
    // sent, so it also returns 0.
    if (Connection::RC(r) != 0) return 0;
    // The first section goes out with upload 0. Each reply's misc is sent back as the upload
    // number of the next section, and the last one is returned. The CRC covers only nLength bytes
    // of each section.
    nUpload = r->misc;
    nCRC = crc32(nCRC, p->data, nLength);
  }
  *pnCRC = static_cast<uint32_t>(nCRC);
  return nUpload;
}

// Registers the upload; the file's key, upload 0 on failure.
KADUFILEKey Register(Connection& c, uint32_t nUpload, uint64_t nBytes, uint32_t nCRC) {
  // On failure the returned key holds only the customer ID, with upload 0, which callers test. The
  // name "bench-<bytes>" is cut to the field's size by snprintf.
  KADUFILEELEMENT o{};
  std::memcpy(o.key.customerID, kCustomer, 4);
  o.key.upload = htole32(nUpload);
  o.record.crc = htole32(nCRC);
  o.record.size = htole64(nBytes);
  std::snprintf(o.record.name, sizeof(o.record.name), "bench-%llu", static_cast<unsigned long long>(nBytes));
  ReplyPtr r = c.Send(KADU10_SRVREQ_ADDFILE, &o, sizeof(o));
  KADUFILEKey k{};
  std::memcpy(k.customerID, kCustomer, 4);
  if (Connection::RC(r) != 0 || r->var.length != sizeof(KADUFILEADDED)) {
    std::fprintf(stderr, "ADDFILE: %d\n", Connection::RC(r));
    return k;
  }
  KADUFILEADDED oAdded;
  // The returned key fields are copied without byte-order conversion, because they are sent back
  // as they came in later DOWNLOADFILESECTION and DELETEFILE requests.
  std::memcpy(&oAdded, r->var.address, sizeof(oAdded));
  k.server = oAdded.server;
  k.client = oAdded.client;
  k.upload = oAdded.upload;
  return k;
}

// One request per section index. Reply contents are discarded, and the loop stops at the first
// failing rc.
bool Download(Connection& c, const KADUFILEKey& k, uint32_t nSections) {
  for (uint32_t i = 0; i < nSections; ++i) {
    KADUFILESECTIONKey s{k, htole32(i)};
    if (Connection::RC(c.Send(KADU10_SRVREQ_DOWNLOADFILESECTION, &s, sizeof(s))) != 0) return false;
  }
  return true;
}

// The bare floor: every section's bytes through a loopback echo.
double EchoSeconds(uint64_t nBytes) {
  // Each round trip sends a 4-byte length and a whole section-sized buffer, even for a short last
  // section, and reads both back. A failed connect returns 0 seconds, which MBs prints as 0.
  bench::EchoServer oServer;
  const int n = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  oAddr.sin_port = htons(oServer.Port());
  if (connect(n, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0) return 0;
  std::vector<uint8_t> a(sizeof(KADUFILESECTION), 0x5a), b(a.size());
  const Clock::time_point t = Clock::now();
  for (uint32_t i = 0, nSections = SectionsOf(nBytes); i < nSections; ++i) {
    uint32_t nLength = static_cast<uint32_t>(a.size());
    if (QELTCP_SendAll(n, &nLength, 4, a.data(), a.size()) < 0) break;
    if (!bench::ReadFull(n, &nLength, 4) || !bench::ReadFull(n, b.data(), b.size())) break;
  }
  const double nSeconds = Seconds(t);
  close(n);
  return nSeconds;
}

// Returns the text after "VmHWM:", with its spacing and unit, which the caller prints right after
// "peak". If the field or file is missing, it returns " ?".
std::string PeakMemory(const char* psPID) {
  std::ifstream oStatus(std::string("/proc/") + psPID + "/status");
  for (std::string s; std::getline(oStatus, s);)
    if (s.rfind("VmHWM:", 0) == 0) return s.substr(6);
  return " ?";
}

// Decimal megabytes per second: 100e6 bytes in 0.5 s gives 200. Zero seconds gives 0.
double MBs(uint64_t nBytes, double nSeconds) { return nSeconds > 0 ? nBytes / 1e6 / nSeconds : 0; }

// Each size uses a fresh connection, and each step is timed separately. Upload or register failure
// returns 1 before download. A failed download prints 0.0, but only the delete rc decides the
// result.
int RunSize(uint16_t nPort, const char* psPID, uint64_t nBytes) {
  Connection c(nPort);
  if (!c.OK()) return std::fprintf(stderr, "logon failed\n"), 1;
  uint32_t nCRC = 0;
  Clock::time_point t = Clock::now();
  const uint32_t nUpload = Upload(c, nBytes, &nCRC);
  const double nUp = Seconds(t);
  t = Clock::now();
  const KADUFILEKey k = Register(c, nUpload, nBytes, nCRC);
  const double nAdd = Seconds(t);
  if (nUpload == 0 || k.upload == 0) return 1;
  t = Clock::now();
  const bool bDown = Download(c, k, SectionsOf(nBytes));
  const double nDown = Seconds(t);
  t = Clock::now();
  const int nDelete = Connection::RC(c.Send(KADU10_SRVREQ_DELETEFILE, &k, sizeof(k)));
  const double nDel = Seconds(t);
  const double nEcho = EchoSeconds(nBytes);
  std::printf("%6.0f MB  upload %7.1f  add %7.1f  download %7.1f  delete %7.1f (rc %d)  echo %7.1f MB/s  peak%s\n",
              nBytes / 1e6, MBs(nBytes, nUp), MBs(nBytes, nAdd), bDown ? MBs(nBytes, nDown) : 0.0,
              MBs(nBytes, nDel), nDelete, MBs(nBytes, nEcho), PeakMemory(psPID).c_str());
  return nDelete == 0 ? 0 : 1;
}

// A big file deleted while another connection uploads.
int RunBigDelete(uint16_t nPort, uint64_t nBytes) {
  // The other thread starts only after the big file is registered. Its 20-section uploads are
  // never registered with ADDFILE.
  Connection c(nPort);
  uint32_t nCRC = 0;
  const uint32_t nUpload = Upload(c, nBytes, &nCRC);
  const KADUFILEKey k = Register(c, nUpload, nBytes, nCRC);
  if (k.upload == 0) return 1;
  std::atomic<bool> bStop{false};
  std::atomic<uint32_t> nUploaded{0};
  std::thread oOther([&] {
    Connection o(nPort);
    while (!bStop.load()) {
      uint32_t n = 0;
      // Passing &bStop lets a running upload stop between sections once the delete has returned.
      if (Upload(o, 20 * uint64_t{KADUFILE_SECTIONSIZE}, &n, &bStop) == 0) break;
      nUploaded += 20;
    }
  });
  const Clock::time_point t = Clock::now();
  const int nDelete = Connection::RC(c.Send(KADU10_SRVREQ_DELETEFILE, &k, sizeof(k)));
  const double nSeconds = Seconds(t);
  // Stop is raised only after the delete is timed, so uploads continue for the whole delete.
  bStop = true;
  oOther.join();
  std::printf("%6.0f MB delete under upload: %.2f s (rc %d); %u sections uploaded meanwhile\n", nBytes / 1e6,
              nSeconds, nDelete, nUploaded.load());
  return nDelete == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: file_bench port pid [MB ...] [bigMB]\n");
    return 2;
  }
  // atoi's result is narrowed to 16 bits, so an out-of-range port wraps.
  const auto nPort = static_cast<uint16_t>(std::atoi(argv[1]));
  {
    Connection c(nPort);
    if (!c.OK()) return std::fprintf(stderr, "logon failed\n"), 1;
    struct {
      char id[4];
      KADUCUSTOMER r;
    } oCustomer{};
    std::memcpy(oCustomer.id, kCustomer, 4);
    // The rc is ignored, so a customer left by an earlier run does not stop the benchmark.
    c.Send(KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer));
  }
  std::vector<std::string> aSizes(argv + 3, argv + argc);
  if (aSizes.empty()) aSizes = {"1", "100"};
  int nResult = 0;
  for (const std::string& s : aSizes) {
    const bool bBig = s.rfind("big", 0) == 0;
    // "big500" skips the prefix and gives 500,000,000 bytes. A non-numeric size gives 0 bytes.
    const uint64_t nBytes = std::strtoull(s.c_str() + (bBig ? 3 : 0), nullptr, 10) * 1000 * 1000;
    // Results are OR-ed, so any failing size makes the exit status 1.
    nResult |= bBig ? RunBigDelete(nPort, nBytes) : RunSize(nPort, argv[2], nBytes);
  }
  return nResult;
}

// The statistics extract's tree (customer, media, repository, move target)
// and the extract files it writes: one file per customer, a set of lines for
// every day in range and a final set with the running totals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

struct QELBATCH_CONTROL;

namespace kadustats {

struct Target {
  char sID[4];  // the repository moved to
  uint32_t nDay = 0;
  uint32_t nRunning = 0;
  uint32_t nSequence = 0;
};

struct Repository {
  char sID[4];
  bool bSeen = false;
  uint32_t nDay = 0;
  uint32_t nTotal = 0;
  uint32_t nHighestSlot = 0;
  uint32_t nSequence = 0;
  std::vector<Target> oTargets;  // moves out of this repository
};

struct Media {
  char sID[4];
  std::vector<Repository> oRepositories;
  uint32_t nSequence = 0;
  uint32_t nInventory = 0;
};

struct Customer {
  char sID[4];
  std::vector<Media> oMedia;
  uint16_t nCounters[256] = {};  // consignments per category
  FILE* pFile = nullptr;         // NULL while closed for want of descriptors
  char sPath[4096] = {};
  uint32_t nLines = 0;
  uint32_t nBytes = 0;
  bool bCreated = false;  // the file exists and may be reopened for appending
  bool bFailed = false;   // the file could not be created or written
};

struct Options {
  const char* psDirectory;  // "" or NULL: the current directory
  bool bHighWater;
  bool bMultipleLocations;
  bool bVerbose;
};

class Extract {
 public:
  Extract(QELBATCH_CONTROL* pBatch, const Options& oOptions) : pBatch_(pBatch), oOptions_(oOptions) {}
  ~Extract();
  Extract(const Extract&) = delete;
  Extract& operator=(const Extract&) = delete;

  // The node of an ID, added (and its file created) when missing. A
  // reference stays good until the next node of its level is added.
  Customer& FindCustomer(const char* psID);
  static Media& FindMedia(Customer& oCustomer, const char* psID);
  static Repository& FindRepository(Media& oMedia, const char* psID);
  static Target& FindTarget(Repository& oRepository, const char* psID);

  // A J line, at once.
  void WriteNote(Customer& oCustomer, const char* psMedia, const char* psVolume, uint32_t nCategory,
                 uint32_t nQuantity, const char* psNote);
  // The set of the day in sDate; the final set ends the tree.
  void WriteDailySet(const char* psDay);
  void WriteFinalSet();
  // Flushes what is still open; false when any file failed.
  bool Finish();

  const Options& options() const { return oOptions_; }
  const char* date() const { return sDate_; }

 private:
  void WriteSet(bool bFinal);
  void WriteCustomerSet(Customer& oCustomer, bool bFinal);
  void Write(Customer& oCustomer, const char* psFormat, ...) __attribute__((format(printf, 3, 4)));
  void Create(Customer& oCustomer);
  FILE* Open(const char* psPath, const char* psMode);
  bool Reopen(Customer& oCustomer);
  void CloseOthers(const Customer* pKeep);

  QELBATCH_CONTROL* pBatch_;
  Options oOptions_;
  std::vector<std::unique_ptr<Customer>> oCustomers_;  // sorted by ID; nodes stay put
  char sDate_[9] = {};
};

}  // namespace kadustats

// Catalog look-ups by name through the real server: a data-set name or
// directory that was never stored finds nothing, while the empty name stays
// a name of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "integration/volume_support.h"
#include "kadu10/KADUCatalog.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;

template <size_t N>
void Text(char (&s)[N], const std::string& sText) {
  memset(s, 0, N);
  memcpy(s, sText.data(), std::min(sText.size(), N));
}

int64_t LE(int64_t n) { return static_cast<int64_t>(htole64(static_cast<uint64_t>(n))); }

// Large arguments live on the heap.
template <class T>
std::unique_ptr<T> Zeroed() {
  auto p = std::make_unique<T>();
  memset(p.get(), 0, sizeof(T));
  return p;
}

class CatalogNamesServer : public vtest::VolumeServer {
 protected:
  void SetUp() override {
    vtest::VolumeServer::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    a_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "ACME"), 0);
    ASSERT_EQ(AddMedia(*a_, "ACME", "LTO"), 0);
  }
  void TearDown() override {
    a_.reset();
    vtest::VolumeServer::TearDown();
  }

  uint8_t PutEntry(int64_t nID, const std::string& sName, const std::string& sText) {
    auto p = Zeroed<KADUCATALOGENTRY>();
    memcpy(p->customerID, "ACME", 4);
    p->id = LE(nID);
    Text(p->name, sName);
    Text(p->text1, sText);
    return RC(a_->Send(KADU10_SRVREQ_PUTCATALOG, p.get(), sizeof(*p)));
  }
  uint8_t PutExtent(int64_t nID, const std::string& sName, uint16_t nFirst) {
    auto p = Zeroed<KADUCATALOGEXTENT>();
    p->volume = vtest::Key("ACME", "LTO", "VOL001");
    p->id = LE(nID);
    Text(p->name, sName);
    p->first = htole16(nFirst);
    return RC(a_->Send(KADU10_SRVREQ_PUTCATALOGEXTENT, p.get(), sizeof(*p)));
  }
  uint8_t PutFile(int64_t nID, const std::string& sName, const std::string& sPath) {
    auto p = Zeroed<KADUCATALOGFILEPUT>();
    memcpy(p->customerID, "ACME", 4);
    p->id = LE(nID);
    Text(p->name, sName);
    p->number = htole32(1);
    Text(p->path, sPath);
    return RC(a_->Send(KADU10_SRVREQ_PUTCATALOGFILE, p.get(), sizeof(*p)));
  }
  ReplyPtr Ref(uint8_t nCode, int64_t nID, const std::string& sName) {
    auto p = Zeroed<KADUCATALOGREF>();
    memcpy(p->customerID, "ACME", 4);
    p->id = LE(nID);
    Text(p->name, sName);
    return a_->Send(nCode, p.get(), sizeof(*p));
  }
  // LISTCATALOGBYFILE: the reply code and the number of items.
  std::pair<uint8_t, uint32_t> ByFile(const std::string& sFile, const std::string& sDirectory,
                                      const std::string& sName) {
    auto p = Zeroed<KADUCATALOGBYFILE>();
    Text(p->file, sFile);
    Text(p->directory, sDirectory);
    Text(p->name, sName);
    ReplyPtr r = a_->Send(KADU10_SRVREQ_LISTCATALOGBYFILE, p.get(), sizeof(*p));
    return {RC(r), r ? r->itemcount : 0};
  }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(CatalogNamesServer, UnknownNamesFindNothingAndTheEmptyNameStaysItsOwn) {
  // Entry 5 under the empty name with two extents and a file without a
  // directory; entry 5 under a real name beside it.
  ASSERT_EQ(PutEntry(5, "", "NAMELESS"), 0);
  ASSERT_EQ(PutEntry(5, "DS.KNOWN", "KNOWN"), 0);
  ASSERT_EQ(PutExtent(5, "", 1), 0);
  ASSERT_EQ(PutExtent(5, "", 2), 0);
  ASSERT_EQ(PutFile(5, "", "report.txt"), 0);
  ASSERT_EQ(PutFile(6, "DS.KNOWN", "dir/"), 0);  // a record whose file part is empty

  // The one-entry read: the empty name finds its entry, a name never stored 44.
  ReplyPtr p = Ref(KADU10_SRVREQ_GETCATALOG, 5, "");
  ASSERT_EQ(RC(p), 0);
  KADUCATALOGITEM oItem;
  ASSERT_EQ(p->var.length, sizeof(oItem));
  memcpy(&oItem, p->var.address, sizeof(oItem));
  EXPECT_STREQ(oItem.text1, "NAMELESS");
  EXPECT_EQ(RC(Ref(KADU10_SRVREQ_GETCATALOG, 5, "DS.NEVER")), KADU10_SRVREP_DB_READ_FAILED);

  // The extents: two under the empty name, none under a name never stored.
  p = Ref(KADU10_SRVREQ_LISTCATALOGEXTENT, 5, "");
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(p->itemcount, 2u);
  p = Ref(KADU10_SRVREQ_LISTCATALOGEXTENT, 5, "DS.NEVER");
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(p->itemcount, 0u);

  // The by-file list: an absent text matches any, an unknown one nothing;
  // an unknown file name still lists the records whose file part is empty.
  using Result = std::pair<uint8_t, uint32_t>;
  const struct {
    const char* psWhat;
    const char *psFile, *psDirectory, *psName;
    Result oExpect;
  } aCases[] = {
      {"no narrowing", "report.txt", "", "", {0, 1}},
      {"unknown directory", "report.txt", "/never/", "", {0, 0}},
      {"unknown data-set name", "report.txt", "", "DS.NEVER", {0, 0}},
      {"known data-set name of other records", "report.txt", "", "DS.KNOWN", {0, 0}},
      {"unknown file name", "never.txt", "", "", {0, 1}},
      {"unknown file name, unknown directory", "never.txt", "/never/", "", {0, 0}},
      {"unknown file name, known directory", "never.txt", "dir/", "", {0, 1}},
  };
  for (const auto& c : aCases) EXPECT_EQ(ByFile(c.psFile, c.psDirectory, c.psName), c.oExpect) << c.psWhat;
}

}  // namespace

// The block-list map against real pinned maps: a bpf file system mounted in
// a temporary folder, maps made by bpftool. Skips (saying why) where the
// kernel or the user may not do that.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "process/KADU10BPFMap.h"

namespace {

// The fixture mounts a bpf file system on a fresh temporary folder, and any step the host refuses
// skips the test. TearDown still runs after a skip, so it unmounts and removes only what SetUp
// recorded.
class BPFMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char sTemplate[] = "/tmp/kadu-bpffs-XXXXXX";
    if (mkdtemp(sTemplate) == nullptr) GTEST_SKIP() << "no temporary folder";
    sDir_ = sTemplate;
    if (mount("bpf", sDir_.c_str(), "bpf", 0, nullptr) != 0) {
      const std::string sWhy = std::strerror(errno);
      // The folder is removed here and sDir_ is cleared, so TearDown does not try to remove it
      // again.
      rmdir(sDir_.c_str());
      sDir_.clear();
      GTEST_SKIP() << "cannot mount a bpf file system here (" << sWhy << ")";
    }
    bMounted_ = true;
    if (std::system("command -v bpftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "bpftool is not installed";
    // Init runs only after the mount and the bpftool check have both passed.
    KADU10BPFMap_Init(&o_);
  }
  void TearDown() override {
    KADU10BPFMap_Term(&o_);
    if (bMounted_) umount(sDir_.c_str());
    if (!sDir_.empty()) rmdir(sDir_.c_str());
  }
  // Pins a hash map of the given key and value sizes; "" when bpftool fails.
  std::string MakeMap(const char* psName, int nKey, int nValue) {
    // Creates a 64-entry hash map pinned under the temporary mount; the map name is also its file
    // name.
    const std::string sPath = sDir_ + "/" + psName;
    const std::string sCommand = "bpftool map create " + sPath + " type hash key " + std::to_string(nKey) + " value " +
                                 std::to_string(nValue) + " entries 64 name " + psName + " 2>/dev/null";
    return std::system(sCommand.c_str()) == 0 ? sPath : std::string();
  }
  static sockaddr_in Address(const char* psDotted) {
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    inet_pton(AF_INET, psDotted, &oAddr.sin_addr);
    return oAddr;
  }
  // Whether the map behind a fresh descriptor holds the address with value 1.
  static bool InMap(const std::string& sPath, const char* psDotted) {
    const int nMap = bpf_obj_get(sPath.c_str());
    if (nMap < 0) return false;
    // The key is the address in network byte order, as sin_addr holds it, and a found entry must
    // hold the value 1.
    const uint32_t nKey = Address(psDotted).sin_addr.s_addr;
    uint8_t nValue = 0;
    const bool bFound = bpf_map_lookup_elem(nMap, &nKey, &nValue) == 0 && nValue == 1;
    close(nMap);
    return bFound;
  }

  std::string sDir_;
  bool bMounted_ = false;
  KADU10BPFMAP_CONTROL o_{};
};

}  // namespace

TEST_F(BPFMapTest, AttachChecksTheShape) {
  const std::string sGood = MakeMap("good", 4, 1);
  const std::string sWideKey = MakeMap("widekey", 8, 1);
  const std::string sWideValue = MakeMap("widevalue", 4, 4);
  ASSERT_FALSE(sGood.empty() || sWideKey.empty() || sWideValue.empty()) << "bpftool could not create maps";

  // A missing path, a key wider than 4 bytes and a value wider than 1 byte are each refused with
  // 0, leaving nMap at -1.
  EXPECT_EQ(KADU10BPFMap_Attach(&o_, (sDir_ + "/missing").c_str()), 0);
  EXPECT_EQ(o_.nMap, -1);
  EXPECT_EQ(KADU10BPFMap_Attach(&o_, sWideKey.c_str()), 0);
  EXPECT_EQ(KADU10BPFMap_Attach(&o_, sWideValue.c_str()), 0);
  EXPECT_EQ(o_.nMap, -1);
  ASSERT_EQ(KADU10BPFMap_Attach(&o_, sGood.c_str()), 1);
  const int nFirst = o_.nMap;
  EXPECT_GE(nFirst, 0);
  EXPECT_EQ(KADU10BPFMap_Attach(&o_, sWideKey.c_str()), 0);
  EXPECT_EQ(o_.nMap, nFirst) << "a refused map leaves the attached one";
}

TEST_F(BPFMapTest, AddedAddressesLeaveWhenTheirBlockEndsAndAtTerm) {
  const std::string sMap = MakeMap("blocked", 4, 1);
  ASSERT_FALSE(sMap.empty());
  ASSERT_EQ(KADU10BPFMap_Attach(&o_, sMap.c_str()), 1);

  const sockaddr_in oRemote = Address("192.0.2.7");
  const sockaddr_in oLoopback = Address("127.0.0.1");
  const sockaddr_in oOther = Address("198.51.100.9");
  // Three distinct addresses, loopback among them, each with an expiry time; nAdded counts 3.
  ASSERT_EQ(KADU10BPFMap_Add(&o_, &oRemote, 1000), 1);
  ASSERT_EQ(KADU10BPFMap_Add(&o_, &oLoopback, 1000), 1);
  ASSERT_EQ(KADU10BPFMap_Add(&o_, &oOther, 2000), 1);
  EXPECT_TRUE(InMap(sMap, "192.0.2.7"));
  EXPECT_TRUE(InMap(sMap, "127.0.0.1"));
  EXPECT_EQ(o_.nAdded, 3u);

  // Adding again extends the block instead of listing the address twice.
  ASSERT_EQ(KADU10BPFMap_Add(&o_, &oRemote, 1500), 1);
  EXPECT_EQ(o_.nAdded, 3u);

  // Expire(999) removes nothing. Expire(1000) removes only the loopback entry, because the remote
  // one was extended to 1500 and stays until Expire(1500).
  EXPECT_EQ(KADU10BPFMap_Expire(&o_, 999), 0u);
  EXPECT_EQ(KADU10BPFMap_Expire(&o_, 1000), 1u) << "the loopback block ends like any other";
  EXPECT_FALSE(InMap(sMap, "127.0.0.1"));
  EXPECT_TRUE(InMap(sMap, "192.0.2.7"));
  EXPECT_EQ(KADU10BPFMap_Expire(&o_, 1500), 1u);
  EXPECT_FALSE(InMap(sMap, "192.0.2.7"));

  KADU10BPFMap_Term(&o_);
  EXPECT_FALSE(InMap(sMap, "198.51.100.9")) << "Term removes what this run added";
  EXPECT_EQ(o_.nMap, -1);
}

TEST_F(BPFMapTest, AddressesOfOthersAreLeftAlone) {
  const std::string sMap = MakeMap("shared", 4, 1);
  ASSERT_FALSE(sMap.empty());
  // This entry is written directly, not through the control, and must survive both Attach and
  // Term.
  const int nOwn = bpf_obj_get(sMap.c_str());
  ASSERT_GE(nOwn, 0);
  const uint32_t nKey = Address("203.0.113.1").sin_addr.s_addr;
  const uint8_t nValue = 1;
  ASSERT_EQ(bpf_map_update_elem(nOwn, &nKey, &nValue, BPF_ANY), 0);
  close(nOwn);

  ASSERT_EQ(KADU10BPFMap_Attach(&o_, sMap.c_str()), 1);
  KADU10BPFMap_Term(&o_);
  EXPECT_TRUE(InMap(sMap, "203.0.113.1"));
}

TEST(KADU10BPFMap, NothingAttachedRefusesAdds) {
  KADU10BPFMAP_CONTROL o{};
  KADU10BPFMap_Init(&o);
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  // With no map attached, Add fails and counts nothing, and Term still returns 1.
  EXPECT_EQ(KADU10BPFMap_Add(&o, &oAddr, 1), 0);
  EXPECT_EQ(o.nAdded, 0u);
  EXPECT_EQ(KADU10BPFMap_Term(&o), 1);
}

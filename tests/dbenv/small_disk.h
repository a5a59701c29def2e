// A small file system of its own for a home: a tmpfs mounted on a folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "integration/volume_support.h"

// Mounts a tmpfs of the given size on sPath; the error text where it cannot.
inline std::string MountSmallDisk(const std::string& sPath, const char* psSize) {
  const std::string sOptions = std::string("size=") + psSize;
  return mount("tmpfs", sPath.c_str(), "tmpfs", 0, sOptions.c_str()) == 0 ? "" : std::strerror(errno);
}

// The bytes free to this process on the file system holding sPath.
inline unsigned long long FreeSpace(const std::string& sPath) {
  struct statvfs o {};
  return statvfs(sPath.c_str(), &o) == 0 ? static_cast<unsigned long long>(o.f_bavail) * o.f_frsize : 0;
}

// Takes all but nLeft bytes of the free space of sDir's file system with
// the file sFiller.
inline void FillAllBut(const std::string& sDir, const std::string& sFiller, unsigned long long nLeft) {
  const unsigned long long nFree = FreeSpace(sDir);
  ASSERT_GT(nFree, nLeft);
  const int nFD = open(sFiller.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(nFD, 0);
  EXPECT_EQ(posix_fallocate(nFD, 0, static_cast<off_t>(nFree - nLeft)), 0);
  close(nFD);
}

// A home on a small file system of its own, in a folder whose name is
// given; skipped where mounts are refused.
class SmallDiskServer : public vtest::VolumeServer {
 protected:
  explicit SmallDiskServer(const char* psHomeName = "db") : VolumeServer(psHomeName) {}
  void Mount(const char* psSize, const std::string& sConfig = "") {
    if (const std::string s = MountSmallDisk(oHome_.Home(), psSize); !s.empty())
      GTEST_SKIP() << "cannot mount a " << psSize << " tmpfs here: " << s;
    bMounted_ = true;
    std::ofstream(oHome_.Home() + "/DB_CONFIG") << "set_cachesize 0 8388608 1\nrep_set_priority 100\n" << sConfig;
    ASSERT_NO_FATAL_FAILURE(VolumeServer::SetUp());
  }
  void TearDown() override {
    if (!bMounted_) return;
    VolumeServer::TearDown();
    std::filesystem::remove(Filler());
    umount2(oHome_.Home().c_str(), MNT_DETACH);
  }
  std::string Filler() const { return oHome_.Home() + "/filler"; }
  unsigned long long Free() const { return FreeSpace(oHome_.Home()); }
  // Takes all but nLeft bytes of the free space.
  void Fill(unsigned long long nLeft) { FillAllBut(oHome_.Home(), Filler(), nLeft); }

  bool bMounted_ = false;
};

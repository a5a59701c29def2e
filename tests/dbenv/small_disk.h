// A small file system of its own for a home: a tmpfs mounted on a folder.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Mounts a tmpfs of the given size on sPath; the error text where it cannot.
inline std::string MountSmallDisk(const std::string& sPath, const char* psSize) {
  const std::string sOptions = std::string("size=") + psSize;
  return mount("tmpfs", sPath.c_str(), "tmpfs", 0, sOptions.c_str()) == 0 ? "" : std::strerror(errno);
}

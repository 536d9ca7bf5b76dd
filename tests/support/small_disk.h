// A small tmpfs mounted over a fresh folder, for tests of a full disk: the working folder of a
// service put there can be filled to the last byte and freed again. Mounting needs root (as the
// tests have in CI); where it is refused, Mount says why, for the test to skip with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "support/temp_dir.h"

namespace kvitra::testing {

class SmallDisk {
 public:
  static Result<std::unique_ptr<SmallDisk>> Mount(uint64_t bytes);
  ~SmallDisk();  // unmounts, even while files on it are still open
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return path_; }

  // Writes one file until not a byte more fits.
  Status Fill();
  // Deletes that file.
  void Free();

 private:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {}

  TempDir mount_point_;
  std::string path_;
};

}  // namespace kvitra::testing

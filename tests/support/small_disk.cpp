/*
 * Mounts a size-limited tmpfs inside a temporary folder and uses a single filler file to take up
 * its space and give it back.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kvitra::testing {
namespace {

constexpr const char* kFiller = "filler";

}  // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(uint64_t bytes) {
  std::unique_ptr<SmallDisk> disk(new SmallDisk(""));
  disk->path_ = (disk->mount_point_.path() / "disk").string();
  std::filesystem::create_directory(disk->path_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", disk->path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return Fail("cannot mount a tmpfs for the test (it needs root): " +
                std::string(std::strerror(errno)));
  }
  return disk;
}

SmallDisk::~SmallDisk() {
  // Runs before mount_point_ deletes its folder, which could not be removed with the disk still
  // mounted.
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

Status SmallDisk::Fill() {
  const std::string file = path_ + "/" + kFiller;
  // Appending lets a repeated Fill top up space freed since.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + file + ": " + std::strerror(errno));
  // Big pieces first, then single bytes for the last page.
  const std::vector<char> block(1 << 20, 'x');
  // Each size repeats until a write fails or falls short. A single byte cannot be written partly,
  // so the last loop ends on a real error and errno belongs to it.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
    while (::write(fd, block.data(), piece) == ssize_t(piece)) {
    }
  }
  // Saved now because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error != ENOSPC) return Fail("filling " + file + ": " + std::strerror(error));
  return {};
}

void SmallDisk::Free() { ::unlink((path_ + "/" + kFiller).c_str()); }

}  // namespace kvitra::testing

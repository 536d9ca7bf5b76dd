// A value read from a file is given again only while the file is the one it was read from.
#include "core/unchanged_file_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/file_bytes.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

bool NeverRecent(const FileStamp&) { return false; }

class UnchangedFileCacheTest : public ::testing::Test {
 protected:
  // The file's text, counting the reads that reached the file.
  Result<std::shared_ptr<const std::string>> Read(UnchangedFileCache<std::string>& cache,
                                                  const std::string& path) {
    return cache.Get(path, [&](const std::string& p) -> Result<std::string> {
      ++loads_;
      auto file = ReadWholeFile(p);
      if (!file) return Fail(file.error());
      return file->data;
    });
  }

  testing::TempDir dir_;
  int loads_ = 0;
};

TEST_F(UnchangedFileCacheTest, ReadsAgainOnlyWhenTheFileChanged) {
  UnchangedFileCache<std::string> cache(NeverRecent);
  const std::string path = dir_.Write("a.ini", "one");
  EXPECT_EQ(**Read(cache, path), "one");
  EXPECT_EQ(**Read(cache, path), "one");
  EXPECT_EQ(loads_, 1);

  dir_.Write("a.ini", "three");  // another size
  EXPECT_EQ(**Read(cache, path), "three");
  const std::string other = dir_.Write("b.ini", "seven");  // same size, another inode
  std::filesystem::rename(other, path);
  EXPECT_EQ(**Read(cache, path), "seven");
  EXPECT_EQ(loads_, 3);

  // Another path is another file.
  const std::string second = dir_.Write("c.ini", "seven");
  EXPECT_EQ(**Read(cache, second), "seven");
  EXPECT_EQ(loads_, 4);
}

TEST_F(UnchangedFileCacheTest, AFreshlyWrittenFileIsReadEveryTime) {
  // Two writes of the same size within one tick of the file system's clock leave the same
  // stamp; only the wall clock tells such a file apart, so it is never kept.
  UnchangedFileCache<std::string> cache;
  const std::string path = dir_.Write("a.ini", "one");
  EXPECT_EQ(**Read(cache, path), "one");
  dir_.Write("a.ini", "two");
  EXPECT_EQ(**Read(cache, path), "two");
  EXPECT_EQ(loads_, 2);
}

TEST_F(UnchangedFileCacheTest, FailuresAreTheLoadersAndNotKept) {
  UnchangedFileCache<std::string> cache(NeverRecent);
  const std::string path = (dir_.path() / "missing.ini").string();
  auto missing = Read(cache, path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("open " + path + ": ", 0), 0u) << missing.error().message;
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  dir_.Write("missing.ini", "here");
  EXPECT_EQ(**Read(cache, path), "here");
  std::filesystem::remove(path);
  EXPECT_FALSE(Read(cache, path));  // a vanished file is noticed at once
  EXPECT_EQ(loads_, 3);
}

}  // namespace
}  // namespace kvitra

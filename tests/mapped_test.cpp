// The mapping through which the command line sees a file's bytes after translating its buffer in
// place: it must show the file, and a file that shrinks meanwhile must read as zeros, marked
// changed, rather than end the process with SIGBUS.
#include "mapped.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

struct TempFile {
  std::string path;
  int fd = -1;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/vek-mapped-XXXXXX";
    fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
};

TEST(MappedFile, ShowsTheFile) {
  const std::string bytes = "var x = 1;\n" + std::string(10000, 'a') + ";";
  TempFile file(bytes);
  const vekcli::MappedFile mapped(file.fd, bytes.size());
  ASSERT_TRUE(mapped.mapped());
  EXPECT_EQ(mapped.view(), bytes);
  EXPECT_FALSE(mapped.changed());
  EXPECT_FALSE(vekcli::MappedFile(file.fd, 0).mapped());
}

TEST(MappedFile, AFileThatShrinksReadsAsZerosAndIsMarkedChanged) {
  const std::size_t size = 1 << 20;
  TempFile file(std::string(size, 'x'));
  vekcli::MappedFile mapped(file.fd, size);
  ASSERT_TRUE(mapped.mapped());
  EXPECT_EQ(mapped.view()[0], 'x');
  ASSERT_EQ(ftruncate(file.fd, 4096), 0);
  // The page past the new end would raise SIGBUS; it reads as zero instead, and so does the rest.
  std::size_t sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += static_cast<unsigned char>(mapped.view()[i]);
  EXPECT_EQ(sum, static_cast<std::size_t>('x'));
  EXPECT_TRUE(mapped.changed());
  // Other mappings are not affected, and the slot is free again once this one goes.
  vekcli::MappedFile moved = std::move(mapped);
  EXPECT_TRUE(moved.changed());
  EXPECT_FALSE(mapped.mapped());
  TempFile other(std::string(8192, 'y'));
  const vekcli::MappedFile second(other.fd, 8192);
  EXPECT_EQ(second.view()[8191], 'y');
  EXPECT_FALSE(second.changed());
}

}  // namespace

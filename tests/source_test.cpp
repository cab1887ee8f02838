// The source of the run without arguments, mapped: a file that shrinks or grows after it was
// mapped, before its bytes are all stripped, is read again, and what is printed and cut is the file
// as it is then, never zeros where its bytes were, nor a SIGBUS. The mapping is given back once
// the bytes are stripped.
#include "source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>


namespace {

struct Cut {
  std::string stripped;
  std::vector<std::string> tokens;
};

Cut cutOf(vekcli::Source& source) {
  Cut c;
  const vek::TokenList list = vekcli::tokenizeSource(source, [&](std::span<const std::string_view> text) {
    for (std::string_view piece : text) c.stripped.append(piece);
  });
  c.tokens = list.texts();
  return c;
}

Cut cutOf(const std::string& bytes) {
  Cut c;
  const vek::TokenList list = vek::tokenizeSplit(
      vek::Buffer::copyOf(bytes), vek::defaultSplit(bytes.size()),
      [&](std::span<const std::string_view> text) {
        for (std::string_view piece : text) c.stripped.append(piece);
      });
  c.tokens = list.texts();
  return c;
}

// Runs `body` on one processor only, where a large file is mapped too.
void onOneProcessor(const std::function<void()>& body) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  body();
  sched_setaffinity(0, sizeof all, &all);
}

TEST(Source, AMappedFileThatChangesBeforeItIsStrippedIsReadAgain) {
  // Whole statements, so that any prefix of whole lines translates.
  const std::string line = "var a = b + 1; // c\n";
  struct Case {
    const char* what;
    std::size_t bytes;
    std::function<void(const std::string& path, std::string& now)> change;
  };
  auto truncateTo = [](std::size_t size) {
    return [size](const std::string& path, std::string& now) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
      now.resize(size);
    };
  };
  const Case cases[] = {
      {"unchanged", 40 * line.size(), [](const std::string&, std::string&) {}},
      // The pages past the new end would raise SIGBUS.
      {"shrinks by pages", 50000 * line.size(), truncateTo(100 * line.size())},
      // Only the bytes past the new end in its last page change, to zeros, without a fault.
      {"shrinks within its last page", 50000 * line.size(), truncateTo(49999 * line.size())},
      {"shrinks to nothing", 50000 * line.size(), truncateTo(0)},
      {"grows", 50000 * line.size(),
       [&line](const std::string& path, std::string& now) {
         std::ofstream(path, std::ios::binary | std::ios::app) << line << "x = 2;\n";
         now += line + "x = 2;\n";
       }},
      // Read on one thread and stripped in a pass of its own before it is cut.
      {"a large one shrinks by pages", std::size_t{17} << 20, truncateTo(std::size_t{9} << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[] = "/tmp/vek-source-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = name;
    std::string now;
    while (now.size() < c.bytes) now += line;
    std::ofstream(path, std::ios::binary) << now;
    onOneProcessor([&] {
      vekcli::Source source = vekcli::readSource(path.c_str());
      ASSERT_TRUE(source.mapped.mapped());
      c.change(path, now);
      const Cut got = cutOf(source);
      const Cut expected = cutOf(now);
      EXPECT_FALSE(source.mapped.mapped());
      EXPECT_EQ(source.error, 0);
      EXPECT_TRUE(got.stripped == expected.stripped);
      EXPECT_EQ(got.tokens.size(), expected.tokens.size());
      EXPECT_TRUE(got.tokens == expected.tokens);
    });
    unlink(path.c_str());
  }
}

}  // namespace

// Parsing on several threads must give what one parse gives, whoever calls it and from where:
// the depth a stretch may reach does not depend on the calling thread's stack, and a token list
// that is only read can be translated by several threads at once.
//
// Each check runs in a child process, so that a crash is reported as a failure of its test
// instead of ending the whole run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "parser.hpp"
#include "tokenizer.hpp"

namespace {

vek::TokenList tokensOf(std::string_view source) {
  return vek::tokenizeSplit(vek::Buffer::copyOf(source), vek::Split{source.size() + 1, 1},
                            [](std::span<const std::string_view>) {});
}

// Runs `body` on a thread whose stack is `bytes` long and returns what it returns.
std::string onStackOf(std::size_t bytes, const std::function<std::string()>& body) {
  struct Job {
    const std::function<std::string()>* body;
    std::string result;
  } job{&body, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->result = (*j->body)();
    return nullptr;
  }, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) std::_Exit(3);
  pthread_join(thread, nullptr);
  return job.result;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The nesting is not kept on the call stack, so a program nested to the limit translates even when
// the caller has a small stack. Stretches parsed at once must allow the same: here every stretch
// holds a statement nested to the limit, whichever thread takes it.
TEST_F(Concurrency, StretchesNestToTheLimitWhateverTheCallersStack) {
  std::string source;
  for (int stretch = 0; stretch < 8; ++stretch) {
    source += "f();";
    for (int level = 0; level < vek::kMaxNesting; ++level) source += "if c {";
    source.append(vek::kMaxNesting, '}');
  }
  source += "g();";
  const vek::TokenList tokens = tokensOf(source);
  const std::string expected(vek::Parse(tokens).view());
  constexpr std::size_t kSmallStack = std::size_t{1} << 20;
  // The way of one parse passes on a small stack; that is what the stretches are held to.
  ASSERT_EQ(onStackOf(kSmallStack, [&] { return std::string(vek::Parse(tokens).view()); }),
            expected);
  EXPECT_EXIT(
      {
        const std::string got =
            onStackOf(kSmallStack, [&] { return vek::translateSplit(tokens, 4, 8).joined(); });
        std::_Exit(got == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Parse takes the list as read only, and the parser's state is per thread, so two threads may
// translate the same list at once; both must get the whole translation.
bool translatedTwiceAtOnce(const std::string& source, const std::string& expected) {
  const vek::TokenList tokens = tokensOf(source);
  std::atomic<int> ready{0};
  std::string out[2];
  auto translate = [&](int k) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    out[k] = std::string(vek::Parse(tokens).view());
  };
  std::thread first(translate, 0);
  std::thread second(translate, 1);
  first.join();
  second.join();
  return out[0] == expected && out[1] == expected;
}

TEST_F(Concurrency, OneListTranslatedOnTwoThreadsAtOnce) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "x = 1; f(a, b); ";
  const std::string expected(vek::Parse(tokensOf(source)).view());
  // The two threads meet in a narrow window; a few thousand tries find it within a second.
  EXPECT_EXIT(
      {
        bool same = true;
        for (int trial = 0; trial < 2000 && same; ++trial) same = translatedTwiceAtOnce(source, expected);
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

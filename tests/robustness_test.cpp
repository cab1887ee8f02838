// Robustness: no input, output or nesting may crash vek, hang it or make it print a wrong answer.
// Deep nesting through every construct, the nesting limit and the stack it needs, hostile and huge
// inputs in linear time, unreadable input files and unwritable standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output.hpp"
#include "parser.hpp"
#include "tokenizer.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The driver's steps without the printing: comments stripped in place, then the tokens cut.
vek::TokenList tokensOf(std::string_view source) {
  vek::Buffer code = vek::Buffer::copyOf(source);
  code.resize(vek::removeComments(code.data(), code.size()));
  return vek::cutTokens(std::move(code));
}

std::string translate(std::string_view source) {
  vek::TokenList tokens = tokensOf(source);
  return std::string(vek::Parse(tokens).view());
}

// The failure `source` ends in; a translation that succeeds is reported as a test failure.
vek::Failure failureOf(std::string_view source) {
  vek::TokenList tokens = tokensOf(source);
  try {
    vek::Parse(tokens);
  } catch (const vek::Failure& f) {
    return f;
  }
  ADD_FAILURE() << "translated without a failure";
  return {"", vek::Failure::kNoToken};
}

// One construct wrapped around a block, as source and as the SQF it becomes. Every level holds a
// call before and after the nested construct, so returning from each level is checked too.
struct Wrapper {
  const char* name;
  std::string open, close;        // source around the block
  std::string sqfOpen, sqfClose;  // translation around the block's translation
  std::size_t blockAt;            // tokens of `open` before its first block starts
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> all = {
      {"if", "if c {", "}", "if (c) then {\n", "};\n", 3},
      // The empty first block is as deep as the second.
      {"else", "if c {} else {", "}", "if (c) then {\n} else {\n", "};\n", 3},
      {"while", "while a < b {", "}", "while {a<b} do {\n", "};\n", 5},
      {"for", "for var i = 0; i < n; i = i+1; {", "}", "for [{i=0}, {i<n}, {i=i+1}] do {\n",
       "};\n", 15},
      {"each", "each list {", "}", "{\n", "} forEach (list);\n", 3},
      {"case", "switch x { case 1:", "}", "switch (x) do {\ncase 1:\n{\n", "};\n};\n", 6},
      {"default", "switch x { default:", "}", "switch (x) do {\ndefault:\n{\n", "};\n};\n", 5},
      {"func", "func f(a) {", "}", "f = {\na = _this select 0;\n", "};\n", 6},
  };
  return all;
}

struct Program {
  std::string source, sqf;
};

// `depth` constructs nested inside one another, taken from `use` in turn, around "x = 1;".
Program nest(const std::vector<Wrapper>& use, std::size_t depth) {
  Program p;
  std::string closeSource, closeSqf;
  for (std::size_t d = 0; d < depth; ++d) {
    const Wrapper& w = use[d % use.size()];
    p.source += w.open + " g(); ";
    p.sqf += w.sqfOpen + "[] call g;\n";
  }
  p.source += "x = 1;";
  p.sqf += "x = 1;\n";
  for (std::size_t d = depth; d-- > 0;) {
    const Wrapper& w = use[d % use.size()];
    p.source += " h(); " + w.close;
    p.sqf += "[] call h;\n" + w.sqfClose;
  }
  return p;
}

TEST(Nesting, ThousandLevelsThroughEveryConstructTranslateExactly) {
  // Each construct alone, then all of them taking turns.
  for (const Wrapper& w : wrappers()) {
    const Program p = nest({w}, 1000);
    EXPECT_EQ(translate(p.source), p.sqf) << w.name;
  }
  const Program mixed = nest(wrappers(), 1000);
  EXPECT_EQ(translate(mixed.source), mixed.sqf);
}

TEST(Nesting, LimitIsReachableAndOneDeeperFails) {
  const std::string message = "Nesting deeper than " + std::to_string(vek::kMaxNesting) + " levels";
  for (const Wrapper& w : wrappers()) {
    const Program atLimit = nest({w}, vek::kMaxNesting);
    EXPECT_EQ(translate(atLimit.source), atLimit.sqf) << w.name;

    // The failure names the first token of the first block that is one level too deep.
    const vek::Failure f = failureOf(nest({w}, vek::kMaxNesting + 1).source);
    const std::size_t level = tokensOf(w.open + " g(); ").size();
    EXPECT_EQ(f.message, message) << w.name;
    EXPECT_EQ(f.tokenIndex, static_cast<std::int64_t>(level * vek::kMaxNesting + w.blockAt))
        << w.name;
  }
}

// Runs `body` on a thread with a fresh stack of `bytes` and returns how many bytes at its top were
// touched: the deepest point the stack reached, to the page. Untouched pages of a fresh mapping are
// not resident, so the kernel can tell.
std::size_t stackTouched(std::size_t bytes, const std::function<void()>& body) {
  void* stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    ADD_FAILURE() << "no memory for the stack";
    return bytes;
  }
  madvise(stack, bytes, MADV_NOHUGEPAGE);  // one touch must not make 2 MiB resident
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  std::size_t untouched = bytes;
  if (rc == 0) {
    pthread_join(thread, nullptr);
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(bytes / page);
    if (mincore(stack, bytes, resident.data()) == 0) {
      const auto first = std::find_if(resident.begin(), resident.end(),
                                      [](unsigned char r) { return (r & 1) != 0; });
      untouched = static_cast<std::size_t>(first - resident.begin()) * page;
    } else {
      ADD_FAILURE() << "mincore failed";
    }
  } else {
    ADD_FAILURE() << "cannot start a thread";
  }
  munmap(stack, bytes);
  return bytes - untouched;
}

// Parses `source` the way Parse does, but on the current thread, so that stackTouched can watch.
void parseHere(const vek::TokenList& tokens) {
  try {
    vek::initParser(tokens);
    while (!vek::end()) vek::parseBlock();
  } catch (const vek::Failure&) {
    // The failing path unwinds through every level too; its stack use counts the same.
  }
}

TEST(Nesting, StackDoesNotGrowWithDepth) {
  // Nested to the limit and one level past it, where the failure is thrown from the deepest point,
  // a construct touches no more stack than when nested ten deep: a few pages of slack for what the
  // allocator and the throw do on the way.
  constexpr std::size_t kStack = std::size_t{8} << 20;
  constexpr std::size_t kSlack = 16384;
  for (const Wrapper& w : wrappers()) {
    const vek::TokenList shallow = tokensOf(nest({w}, 10).source);
    const std::size_t base = stackTouched(kStack, [&shallow] { parseHere(shallow); });
    for (int depth : {vek::kMaxNesting, vek::kMaxNesting + 1}) {
      const vek::TokenList tokens = tokensOf(nest({w}, depth).source);
      const std::size_t used = stackTouched(kStack, [&tokens] { parseHere(tokens); });
      std::printf("%-8s depth %5d: %7zu bytes of stack, %7zu at depth 10\n", w.name, depth, used,
                  base);
      EXPECT_LE(used, base + kSlack) << w.name << " at depth " << depth;
    }
  }
}

// Seconds taken by the translator's steps on `source`, whatever their outcome; the outcome must be
// a translation or a vek::Failure.
double secondsFor(const std::string& source) {
  const auto start = std::chrono::steady_clock::now();
  vek::TokenList tokens = tokensOf(source);
  try {
    vek::Parse(tokens);
  } catch (const vek::Failure&) {
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time for `make(8 * n)` must grow like the input, not like its square: eight times the input
// may take at most 24 times as long (quadratic work would take 64 times), plus a little slack for
// timer noise on small runs.
void expectLinear(const char* what, const std::function<std::string(std::size_t)>& make,
                  std::size_t n) {
  const std::string small = make(n), large = make(8 * n);
  // The faster of two runs of each: a stall of the machine in one run says nothing about the work.
  const double tSmall = std::min(secondsFor(small), secondsFor(small));
  const double tLarge = std::min(secondsFor(large), secondsFor(large));
  EXPECT_LE(tLarge, 24 * tSmall + 0.05) << what << ": " << tSmall << " s, then " << tLarge << " s";
}

TEST(HostileInput, RandomBytesGiveACleanResultInLinearTime) {
  auto randomBytes = [](std::size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Random text with the language's own bytes, so that parsing gets further than the first word.
  auto randomWords = [](std::size_t n) {
    static const char* pieces[] = {"if ", "{", "}", "(", ")", ";", "=", "x", "case ", ":",
                                   "switch ", "each ", "func ", "sqf", ",", "$", "/", "*", "\n"};
    std::mt19937_64 rng(n);
    std::string s;
    while (s.size() < n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  expectLinear("random bytes", randomBytes, std::size_t{1} << 20);
  expectLinear("random words", randomWords, std::size_t{1} << 20);
}

TEST(HostileInput, HugeWordGivesACleanResultInLinearTime) {
  constexpr std::size_t k64MiB = std::size_t{64} << 20;
  // A word that never meets a delimiter is dropped: there is nothing to translate.
  const std::string word(k64MiB, 'w');
  EXPECT_EQ(failureOf(word).message, "No tokens provided");
  // Between delimiters it is a token, and the failure quotes all of it.
  const std::string token(k64MiB / 4, 'w');
  EXPECT_EQ(failureOf(";" + token + ";").message, "Parse error, expected '(' but was '" + token + "'");
  // Bytes from 0x80 up double in the token text.
  const std::string high(k64MiB / 16, '\xE4');
  std::string doubled(2 * high.size(), '\xA4');
  for (std::size_t i = 0; i < doubled.size(); i += 2) doubled[i] = '\xC3';
  EXPECT_EQ(failureOf(";" + high + ";").message, "Parse error, expected '(' but was '" + doubled + "'");

  auto quotedWord = [](std::size_t n) {
    std::string s(n + 2, 'w');
    s.front() = s.back() = ';';
    return s;
  };
  expectLinear("a word", quotedWord, k64MiB / 32);
  expectLinear("an open comment", [](std::size_t n) { return "/*" + std::string(n, '*'); },
               k64MiB / 32);
}

// A piece larger than one system call takes goes out in several, and the next piece only after it:
// the stripped source of a large input is followed by its newline, not cut by it.
TEST(Output, PiecesLargerThanOneCallArriveWholeAndInOrder) {
  const std::size_t big = (std::size_t{1} << 30) + 1;
  // Read but never written, so the piece is the kernel's shared zero page, in huge pages where
  // they are enabled: it takes no memory of its own and few faults.
  void* zeros = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  madvise(zeros, big, MADV_HUGEPAGE);
  const int fd = memfd_create("vek-output", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  vek::writeAll(fd, std::string_view(static_cast<const char*>(zeros), big), "\n");
  munmap(zeros, big);
  struct stat st {};
  fstat(fd, &st);
  char around[3] = {};
  EXPECT_EQ(pread(fd, around, sizeof around, static_cast<off_t>(big - 2)), 3);
  close(fd);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), big + 1);
  EXPECT_EQ(std::string_view(around, 3), std::string_view("\0\0\n", 3));
}

// The binary, run in a fresh directory with its input laid out by the test.

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out, err;
};

enum class Out {
  kCapture,     // a file, read afterwards
  kFull,        // /dev/full
  kClosed,      // no standard output at all
  kBrokenPipe,  // a pipe whose reader has gone
  kSlowPipe,    // a non-blocking pipe whose reader starts late
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vek-robust-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
  }
  void TearDown() override {
    fs::permissions(dir_ / "in", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  fs::path input() const { return dir_ / "in" / "simple.vek"; }
  void writeInput(const std::string& source) const {
    std::ofstream(input(), std::ios::binary) << source;
  }

  Outcome run(Out out = Out::kCapture, bool errToFull = false) const {
    const fs::path outPath = dir_ / "stdout.txt", errPath = dir_ / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int pipeFds[2] = {-1, -1};
    switch (out) {
      case Out::kCapture:
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        break;
      case Out::kFull:
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Out::kClosed:
        posix_spawn_file_actions_addclose(&fa, 1);
        break;
      case Out::kBrokenPipe:
        // The reading end is closed before vek writes anything.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        close(pipeFds[0]);
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
        break;
      case Out::kSlowPipe:
        if (pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);  // shared with vek, which inherits it
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
        break;
    }
    if (errToFull) {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/full", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // vek keeps the signal dispositions it is given; it must meet the default ones here even if
    // the test runner ignores SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {const_cast<char*>(VEK_BINARY), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, VEK_BINARY, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    Outcome r;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << VEK_BINARY;
      return r;
    }
    if (out == Out::kSlowPipe) {
      // By now vek has filled the pipe and met EAGAIN.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      char chunk[1 << 16];
      ssize_t n;
      while ((n = read(pipeFds[0], chunk, sizeof chunk)) != 0) {
        if (n > 0) r.out.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
      }
      close(pipeFds[0]);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (out == Out::kCapture) r.out = readAll(outPath);
    if (!errToFull) r.err = readAll(errPath);
    return r;
  }

  fs::path dir_;
};

TEST_F(Binary, MillionLevelsDeepFailsCleanly) {
  std::string source;
  const std::vector<Wrapper>& all = wrappers();
  for (std::size_t d = 0; d < 1'000'000; ++d) source += all[d % all.size()].open;
  writeInput(source);
  const Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, source + "\n");
  const std::string line = "panic: Nesting deeper than " + std::to_string(vek::kMaxNesting) + " levels\n";
  EXPECT_EQ(r.err.substr(0, line.size()), line);
}

// Input that cannot be had translates as empty input.
TEST_F(Binary, UnreadableInputIsEmptyInput) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a symbolic link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      // Opens, as a regular file, but its first read fails: nothing is mapped at address 0.
      {"a file whose read fails", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(input());
    c.make(input());
    const Outcome r = run();
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.out, "\n") << c.what;
    EXPECT_EQ(r.err.substr(0, 26), "panic: No tokens provided\n") << c.what;
  }
}

TEST_F(Binary, InputWithoutReadPermissionIsEmptyInput) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions say";
  writeInput("var x = 5;");
  fs::permissions(input(), fs::perms::none);
  const Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err.substr(0, 26), "panic: No tokens provided\n");
}

TEST_F(Binary, PipeAsInputIsReadOnce) {
  // After a failure the driver reads the file again to show the place; a pipe has nothing more to
  // give, and opening it again would wait for a writer that never comes (ctest's timeout ends it).
  ASSERT_EQ(mkfifo(input().c_str(), 0600), 0);
  std::thread writer([this] { std::ofstream(input(), std::ios::binary) << "x;"; });
  const Outcome r = run();
  writer.join();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "x;\n");
  EXPECT_EQ(r.err,
            "panic: Parse error, expected '(' but was ';'\n"
            "in/simple.vek: the place is unknown: the file could not be read again\n");
}

TEST_F(Binary, WriteFailuresAreFailures) {
  writeInput("var x = 5;");
  struct Case {
    const char* what;
    Out out;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a full disk", Out::kFull, 1, "vek: cannot write standard output: No space left on device\n"},
      {"no standard output", Out::kClosed, 1, "vek: cannot write standard output: Bad file descriptor\n"},
      // The usual end of `vek | head`: the default action of SIGPIPE, silently.
      {"a reader that has gone", Out::kBrokenPipe, 128 + SIGPIPE, ""},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.out);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // A pipe left non-blocking by whoever made it is waited for, not taken for a failure.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "x = 1;";
  writeInput(many);
  const Outcome slow = run(Out::kSlowPipe);
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.err, "");
  EXPECT_EQ(slow.out.size(), many.size() + 1 + 100000 * std::string("x = 1;\n").size() + 1);
  // Standard error full as well: the status still tells.
  EXPECT_EQ(run(Out::kFull, true).status, 1);
  writeInput("x = 1; }");
  EXPECT_EQ(run(Out::kCapture, true).status, 2);
}

}  // namespace

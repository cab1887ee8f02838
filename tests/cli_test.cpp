// The command line, run as a user runs it: the real binary in a fresh temporary folder, with files,
// folders, standard input, links and odd names, and its outputs, statuses and messages checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "translate.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vek-cli-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken write permission away.
    for (const auto& e : fs::recursive_directory_iterator(path, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& p) const { return path / p; }
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

class Process {
 public:
  // Starts the binary in `dir` with `args`; standard input from `input` (empty: /dev/null).
  Process(const fs::path& dir, const std::vector<std::string>& args, const fs::path& input = {},
          const std::vector<std::string>& env = {})
      : out_(dir / ".stdout"), err_(dir / ".stderr") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(VEK_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("NO_COLOR=", 0) != 0) envStrings.emplace_back(*e);
    }
    for (const std::string& e : env) envStrings.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, VEK_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  void signal(int sig) const { kill(pid_, sig); }
  std::string err() const { return readFile(err_); }
  Outcome wait() {
    Outcome r;
    int ws = 0;
    if (pid_ > 0 && waitpid(pid_, &ws, 0) == pid_) {
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    pid_ = -1;
    r.out = readFile(out_);
    r.err = readFile(err_);
    fs::remove(out_);
    fs::remove(err_);
    return r;
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

Outcome vek(const fs::path& dir, const std::vector<std::string>& args, const fs::path& input = {},
        const std::vector<std::string>& env = {}) {
  return Process(dir, args, input, env).wait();
}

// Waits up to 10 s for `ready`: a loaded machine may be slow, and a fixed sleep would be flaky.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Every file below `dir` (folders left out), as paths relative to it, sorted.
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory() || e.is_symlink()) files.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kGood = "var x = 1;\nfoo(x);\n";
constexpr const char* kGoodSqf = "x = 1;\n[x] call foo;\n\n";
constexpr const char* kBad = "var x = 1;\nfoo;\n";  // fails at 2:4
constexpr const char* kWarned = "var x = 1;\nfoo(x y);\n";  // joined-words at 2:6

std::vector<fs::path> goldenCases() {
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(GOLDEN_DIR)) {
    if (fs::exists(e.path() / "in.vek") && readFile(e.path() / "status") == "0\n") {
      cases.push_back(e.path());
    }
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

// The fixed run prints the stripped source, a newline, then the translation: every way of naming
// a single input gives exactly those last bytes.
TEST(CommandLine, OneInputGivesWhatTheFixedRunPrintsAfterTheStrippedSource) {
  const auto cases = goldenCases();
  ASSERT_GT(cases.size(), 10u);
  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    TempDir t;
    fs::copy_file(c / "in.vek", t / "a.vek");
    const std::string fixed = readFile(c / "stdout");
    const Outcome file = vek(t.path, {"-W", "none", "a.vek"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err, "");
    ASSERT_LT(file.out.size(), fixed.size());
    EXPECT_EQ(fixed.substr(fixed.size() - file.out.size()), file.out);
    EXPECT_EQ(fixed[fixed.size() - file.out.size() - 1], '\n');
    EXPECT_EQ(vek(t.path, {"-"}, t / "a.vek").out, file.out);
    ASSERT_EQ(vek(t.path, {"-o", "o/x.sqf", "a.vek"}).status, 0);
    EXPECT_EQ(readFile(t / "o/x.sqf"), file.out);
    ASSERT_EQ(vek(t.path, {"-o", "y.sqf", "-"}, t / "a.vek").status, 0);
    EXPECT_EQ(readFile(t / "y.sqf"), file.out);
    ASSERT_EQ(vek(t.path, {"-d", "out", "a.vek"}).status, 0);
    EXPECT_EQ(readFile(t / "out/a.sqf"), file.out);
    ASSERT_EQ(vek(t.path, {"a.vek", "a.vek"}).status, 0);
    EXPECT_EQ(readFile(t / "a.sqf"), file.out);
  }
}

// --engine writes the engine's translation to every kind of output; without it the plain
// translation is written and the first construct of each kind that needs it says so.
TEST(CommandLine, EngineOptionTranslatesForTheEngine) {
  TempDir t;
  writeFile(t / "a.vek", "func f(v) {\n  return v;\n}\n$hint()(\"x\");\n");
  const std::string engine =
      "f = {\nscopeName \"vekReturn\";\nv = _this select 0;\n(v) breakOut \"vekReturn\";\n};\n"
      "hint (\"x\");\n\n";
  const Outcome e = vek(t.path, {"--engine", "a.vek"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, engine);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(vek(t.path, {"--engine", "-"}, t / "a.vek").out, engine);
  ASSERT_EQ(vek(t.path, {"--engine", "-d", "out", "a.vek"}).status, 0);
  EXPECT_EQ(readFile(t / "out/a.sqf"), engine);
  const Outcome plain = vek(t.path, {"a.vek"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "f = {\nv = _this select 0;\nreturn v;\n};\n[] hint [\"x\"];\n\n");
  EXPECT_EQ(plain.err.find("a.vek:2:3: warning: "), 0u) << plain.err;
  const std::size_t builtin = plain.err.find("a.vek:4:2: warning: ");
  ASSERT_NE(builtin, std::string::npos) << plain.err;
  for (std::size_t at : {std::size_t{0}, builtin}) {
    const std::string line = plain.err.substr(at, plain.err.find('\n', at) - at);
    EXPECT_NE(line.find("`--engine`"), std::string::npos) << line;
    EXPECT_NE(line.find("[literal-sqf]"), std::string::npos) << line;
  }
}

TEST(CommandLine, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const std::string help = " (see 'vek --help')\n";
  const Case cases[] = {
      {{"good.vek"}, 0, ""},
      {{"bad.vek"}, 2, "bad.vek:2:4: error: "},
      {{"--check", "good.vek", "bad.vek"}, 2, "bad.vek:2:4: error: "},
      {{"missing.vek"}, 1, "vek: missing.vek: No such file or directory\n"},
      {{"--check", "missing.vek", "bad.vek"}, 1, "vek: missing.vek: No such file or directory\n"},
      {{"--frobnicate", "good.vek"}, 64, "vek: The following argument was not expected: --frobnicate; a path that starts with '-' goes after '--'" + help},
      {{"--check"}, 64, "vek: no input given" + help},
      {{"-o", "x.sqf", "good.vek", "bad.vek"}, 64, "vek: -o takes one input file; use -d for several" + help},
      {{"-o", "x.sqf", "tree"}, 64, "vek: -o takes one input file, and tree is a folder; use -d" + help},
      {{"-o", "good.vek", "good.vek"}, 64, "vek: the output good.vek is an input; it would be overwritten" + help},
      {{"-o", "a.sqf", "-d", "out", "good.vek"}, 64, "vek: -o and -d cannot be combined" + help},
      {{"--check", "-d", "out", "good.vek"}, 64, "vek: --check writes nothing, so it takes neither -o nor -d" + help},
      {{"-d", "out", "-"}, 64, "vek: standard input ('-') has no name to use below -d; use -o FILE" + help},
      {{"-", "good.vek"}, 64, "vek: standard input ('-') is translated on its own, not with other inputs" + help},
      {{"--watch", "-"}, 64, "vek: standard input ('-') cannot be watched" + help},
      {{"empty"}, 64, "vek: empty: this folder holds no .vek files" + help},
      {{"-d", "out", "good.vek", "tree"}, 64, "vek: good.vek and tree/good.vek would both be written to out/good.sqf" + help},
      {{"--error-format", "xml", "good.vek"}, 64, "vek: --error-format: xml not in {human,json}" + help},
      {{"--color", "sometimes", "good.vek"}, 64, "vek: --color: sometimes not in {auto,always,never}" + help},
      {{"-W", "no-such-warning", "good.vek"}, 64, "vek: unknown warning option '-W no-such-warning'"},
      {{"-W", "none", "-W", "no-keyword-prefix", "-Werror", "-W", "else-if", "good.vek"}, 0, ""},
      {{"--engine", "good.vek"}, 0, ""},
      {{"-d", "plain/sub", "good.vek"}, 1, "vek: plain/sub: cannot make this folder: Not a directory\n"},
      {{"-o", "plain/x.sqf", "good.vek"}, 1, "vek: plain: cannot make this folder: Not a directory\n"},
      {{"--", "-x.vek"}, 0, ""},
      // A device or a pipe as the output is written into, never replaced by a file.
      {{"-o", "null.sqf", "good.vek"}, 0, ""},
      {{"-o", "pipe.sqf", "good.vek"}, 1, "vek: pipe.sqf: No such device or address\n"},
      // Warnings: shown, and fatal only with -W error.
      {{"warn.vek"}, 0, "warn.vek:2:6: warning: "},
      {{"-W", "error", "-o", "w.sqf", "warn.vek"}, 2, "warn.vek:2:6: error: "},
      {{"-Werror", "-d", "wout", "good.vek", "warn.vek"}, 2, "warn.vek:2:6: error: "},
      {{"-W", "error", "-W", "no-joined-words", "warn.vek"}, 0, ""},
      {{"-W", "none", "-W", "error", "warn.vek"}, 0, ""},
      {{"-W", "none", "-W", "joined-words", "warn.vek"}, 0, "warn.vek:2:6: warning: "},
      {{"command.vek"}, 0, "command.vek:2:5: warning: `log` is an SQF command"},
      {{"-W", "no-such", "warn.vek"}, 64, "vek: unknown warning option '-W no-such'"},
      {{"-d", "", "good.vek"}, 64, "vek: -d needs a folder name" + help},
  };
  TempDir t;
  writeFile(t / "good.vek", kGood);
  writeFile(t / "bad.vek", kBad);
  writeFile(t / "-x.vek", kGood);
  writeFile(t / "tree/good.vek", kGood);
  writeFile(t / "plain", "");
  writeFile(t / "warn.vek", kWarned);
  writeFile(t / "command.vek", "var x = 1;\nvar log = x;\n");  // a warning found while parsing
  fs::create_symlink("/dev/null", t / "null.sqf");
  ASSERT_EQ(mkfifo((t / "pipe.sqf").c_str(), 0644), 0);
  fs::create_directories(t / "empty/sub");
  writeFile(t / "empty/sub/not-vek.txt", kGood);
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line.append(a).append(" ");
    SCOPED_TRACE(line);
    const Outcome r = vek(t.path, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.status == 64) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
      EXPECT_EQ(r.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // Nothing was written by the runs that failed or only checked.
  for (const char* never : {"x.sqf", "a.sqf", "w.sqf", "out", "wout/warn.sqf", "bad.sqf", "tree/good.sqf",
                            "empty/sub/not-vek.txt.sqf"}) {
    EXPECT_FALSE(fs::exists(t / never)) << never;
  }
  EXPECT_EQ(readFile(t / "wout/good.sqf"), kGoodSqf) << "the file without warnings is written";
  EXPECT_TRUE(fs::is_symlink(t / "null.sqf"));
  EXPECT_TRUE(fs::is_character_file(t / "null.sqf"));
  EXPECT_TRUE(fs::is_fifo(t / "pipe.sqf"));

  const Outcome version = vek(t.path, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vek " VEK_VERSION "\n");
  const Outcome helpRun = vek(t.path, {"--help"});
  EXPECT_EQ(helpRun.status, 0);
  for (const char* word : {"--output", "--out-dir", "--check", "--watch", "--error-format", "--color",
                           "-W", "--engine", "Examples:", "vek --check src", "Exit status:"}) {
    EXPECT_NE(helpRun.out.find(word), std::string::npos) << word;
  }
}

// A tree with a failing file among good ones: every good file is written at its mirrored path, the
// failure is reported with its place, and nothing else appears in the output folder.
TEST(CommandLine, FolderIsMirroredAndAFailureStopsOnlyItsOwnFile) {
  TempDir t;
  writeFile(t / "src/top.vek", kGood);
  writeFile(t / "src/a/b/deep.vek", kGood);
  writeFile(t / "src/a/broken.vek", kBad);
  writeFile(t / "src/bad/only.vek", kBad);
  writeFile(t / "src/a/notes.txt", kGood);
  writeFile(t / "src/a/script.VEK", kGood);
  writeFile(t / "lone.vek", kGood);
  writeFile(t / "other.txt", kGood);
  const Outcome r = vek(t.path, {"-d", "out", "src/", "lone.vek", "other.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("src/a/broken.vek:2:4: error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("src/bad/only.vek:2:4: error: "), std::string::npos) << r.err;
  EXPECT_EQ(filesBelow(t / "out"),
            (std::vector<std::string>{"a/b/deep.sqf", "lone.sqf", "other.txt.sqf", "top.sqf"}));
  EXPECT_FALSE(fs::exists(t / "out/bad")) << "a folder made for nothing";
  EXPECT_EQ(readFile(t / "out/a/b/deep.sqf"), kGoodSqf);

  // Without -d, each output lands beside its input.
  const Outcome beside = vek(t.path, {"src", "lone.vek"});
  EXPECT_EQ(beside.status, 2);
  EXPECT_EQ(readFile(t / "src/a/b/deep.sqf"), kGoodSqf);
  EXPECT_EQ(readFile(t / "lone.sqf"), kGoodSqf);
  EXPECT_FALSE(fs::exists(t / "src/a/broken.sqf"));
  EXPECT_FALSE(fs::exists(t / "src/a/notes.txt.sqf"));
}

// An output is replaced whole or not at all, and left alone when its bytes would not change.
TEST(CommandLine, OutputsAreReplacedAtomicallyAndOnlyWhenTheyChange) {
  TempDir t;
  writeFile(t / "src/a.vek", kGood);
  writeFile(t / "src/b.vek", "var y = 2;\n");
  ASSERT_EQ(vek(t.path, {"-d", "out", "src"}).status, 0);
  const fs::path a = t / "out/a.sqf", b = t / "out/b.sqf";
  // An old time stamp, so that a rewrite could not go unseen within the clock's resolution.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(a, old);
  fs::last_write_time(b, old);
  fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  writeFile(t / "src/b.vek", "var y = 3;\n");
  ASSERT_EQ(vek(t.path, {"-d", "out", "src"}).status, 0);
  EXPECT_EQ(fs::last_write_time(a), old) << "unchanged output rewritten";
  EXPECT_NE(fs::last_write_time(b), old);
  EXPECT_EQ(readFile(b), "y = 3;\n\n");

  // A changed output keeps the permissions of the file it replaces.
  writeFile(t / "src/a.vek", "var x = 2;\n");
  ASSERT_EQ(vek(t.path, {"-d", "out", "src"}).status, 0);
  EXPECT_EQ(fs::status(a).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A name near the system's limit of 255 bytes is replaced too.
  const std::string longName(250, 'n');
  writeFile(t / "src" / (longName + ".vek"), "var z = 1;\n");
  ASSERT_EQ(vek(t.path, {"-d", "out", "src"}).status, 0);
  writeFile(t / "src" / (longName + ".vek"), "var z = 2;\n");
  const Outcome again = vek(t.path, {"-d", "out", "src"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readFile(t / "out" / (longName + ".sqf")), "z = 2;\n\n");
  fs::remove(t / "src" / (longName + ".vek"));
  fs::remove(t / "out" / (longName + ".sqf"));

  // A failing input leaves its previous output as it was.
  writeFile(t / "src/b.vek", kBad);
  EXPECT_EQ(vek(t.path, {"-d", "out", "src"}).status, 2);
  EXPECT_EQ(readFile(b), "y = 3;\n\n");
  EXPECT_EQ(filesBelow(t / "out"), (std::vector<std::string>{"a.sqf", "b.sqf"}));
}

// An output folder without write permission: the failure names the file, the old output stays
// and no temporary file is left.
TEST(CommandLine, OutputFolderWithoutWritePermissionFailsCleanly) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which writes into any folder: permission case skipped";
  }
  TempDir t;
  writeFile(t / "src/a.vek", kGood);
  writeFile(t / "src/b.vek", "var y = 3;\n");
  ASSERT_EQ(vek(t.path, {"-d", "out", "src"}).status, 0);
  const fs::path b = t / "out/b.sqf";
  writeFile(t / "src/b.vek", "var y = 4;\n");
  fs::permissions(t / "out", fs::perms::owner_read | fs::perms::owner_exec);
  const Outcome denied = vek(t.path, {"-d", "out", "src"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "vek: out/b.sqf: Permission denied\n");
  fs::permissions(t / "out", fs::perms::owner_all);
  EXPECT_EQ(readFile(b), "y = 3;\n\n");
  EXPECT_EQ(filesBelow(t / "out"), (std::vector<std::string>{"a.sqf", "b.sqf"}));
}

// Nothing outside the folder is read through a link, and a link cycle does not loop.
TEST(CommandLine, LinksStayInsideTheFolder) {
  TempDir t;
  writeFile(t / "src/a.vek", kGood);
  writeFile(t / "outside/secret.vek", kGood);
  fs::create_directory_symlink("..", t / "src/loop");
  fs::create_directory_symlink("../outside", t / "src/far");
  fs::create_symlink("../outside/secret.vek", t / "src/secret.vek");
  fs::create_symlink("a.vek", t / "src/alias.vek");
  fs::create_symlink("nowhere.vek", t / "src/dangling.vek");
  const Outcome r = vek(t.path, {"-d", "out", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesBelow(t / "out"), (std::vector<std::string>{"a.sqf", "alias.sqf"}));
  // A link where an output goes is replaced, not written through.
  fs::create_symlink("/dev/null", t / "src/a.sqf");
  const Outcome beside = vek(t.path, {"src"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_FALSE(fs::is_symlink(t / "src/a.sqf"));
  EXPECT_EQ(readFile(t / "src/a.sqf"), kGoodSqf);
  EXPECT_FALSE(fs::exists(t / "outside/secret.sqf"));
  EXPECT_FALSE(fs::exists(t / "src/secret.sqf"));
  // A link named on the command line is the user's choice and is followed.
  EXPECT_EQ(vek(t.path, {"src/far"}).status, 0);
  EXPECT_EQ(readFile(t / "outside/secret.sqf"), kGoodSqf);
}

TEST(CommandLine, OddPathsWork) {
  const std::string names[] = {"with space.vek", "new\nline.vek", "caf\xc3\xa9.vek", "\xff\xfe.vek",
                               "-dash.vek", "sub dir/x.vek"};
  TempDir t;
  for (const std::string& n : names) writeFile(t / "src" / n, kGood);
  ASSERT_EQ(vek(t.path, {"-d", "out dir", "src"}).status, 0);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const fs::path out = t / "out dir" / (n.substr(0, n.size() - 4) + ".sqf");
    EXPECT_EQ(readFile(out), kGoodSqf);
    const Outcome one = vek(t / "src", {"--", n});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, kGoodSqf);
  }
}

TEST(CommandLine, JsonDiagnosticsParse) {
  TempDir t;
  const std::string odd = "odd \"name\"\t\x01\xff\xc3.vek";
  writeFile(t / odd, "var x = 1;\n\"\xff\" foo;\n");
  writeFile(t / "bad.vek", kBad);
  const Outcome r = vek(t.path, {"--check", "--error-format", "json", odd, "bad.vek", "missing.vek"});
  EXPECT_EQ(r.status, 1);
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(line)));
  }
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0]["path"], "missing.vek");
  EXPECT_EQ(lines[0]["severity"], "error");
  EXPECT_EQ(lines[0]["code"], "io-error");
  EXPECT_EQ(lines[0]["message"], "No such file or directory");
  EXPECT_EQ(lines[0]["line"], 1);
  EXPECT_EQ(lines[0]["column"], 1);
  EXPECT_EQ(lines[0]["length"], 0);
  // Control bytes survive escaping; bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(lines[1]["path"], "odd \"name\"\t\x01\xef\xbf\xbd\xef\xbf\xbd.vek");
  EXPECT_EQ(lines[1]["line"], 2);
  EXPECT_EQ(lines[1]["severity"], "error");
  EXPECT_EQ(lines[1]["code"], "syntax-error");
  const nlohmann::json& bad = lines[2];
  EXPECT_EQ(bad["path"], "bad.vek");
  EXPECT_EQ(bad["line"], 2);
  EXPECT_EQ(bad["column"], 4);
  EXPECT_EQ(bad["length"], 1);
  EXPECT_EQ(bad["severity"], "error");
  EXPECT_EQ(bad["code"], "syntax-error");
  EXPECT_EQ(bad["message"], "Parse error, expected '(' but was ';'");

  // A warning keeps its code; -W error changes only its severity.
  writeFile(t / "warn.vek", kWarned);
  for (const bool fatal : {false, true}) {
    std::vector<std::string> args{"--error-format", "json", "warn.vek"};
    if (fatal) args.insert(args.begin(), {"-W", "error"});
    const Outcome w = vek(t.path, args);
    EXPECT_EQ(w.status, fatal ? 2 : 0);
    EXPECT_EQ(w.out, fatal ? "" : "x = 1;\n[xy] call foo;\n\n");
    nlohmann::json warning;
    ASSERT_NO_THROW(warning = nlohmann::json::parse(w.err)) << w.err;
    EXPECT_EQ(warning["severity"], fatal ? "error" : "warning");
    EXPECT_EQ(warning["code"], "joined-words");
    EXPECT_EQ(warning["line"], 2);
    EXPECT_EQ(warning["column"], 6);
  }
}

// A file large enough to be translated on several threads has its text's warnings found beside
// the translation and their messages written only as they are shown: what comes out is still
// what the library reports, in the same order, among the parser's warnings and before the error.
TEST(CommandLine, LargeFileShowsWhatTheLibraryReports) {
  std::string large;
  for (int i = 0; large.size() < (std::size_t{5} << 20); ++i) {
    const std::string n = std::to_string(i);
    large += "var x" + n + " = not ready" + n + ";\n";                // joined-words
    if (i % 997 == 0) large += "variable" + n + " = 1;\n";             // keyword-prefix
    if (i % 1499 == 0) large += "$hint()(\"a, b\");\n";              // delimiter-in-quotes
    if (i % 2003 == 0) large += "var log = x" + n + ";\n";             // sqf-command-name
    if (i % 3001 == 0) large += "$noSuchCommand" + n + "()(x);\n";     // unknown-command
    if (i % 4001 == 0) large += "If(x" + n + ");\n";                   // upper-case-keyword
  }
  TempDir t;
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "translated");
    const std::string source = failing ? large + kBad : large;
    writeFile(t / "big.vek", source);
    const vek::Result want = vek::translate(source, {}, "big.vek");
    ASSERT_EQ(want.ok, !failing);
    const Outcome r = vek(t.path, {"--error-format", "json", "big.vek", "-o", "big.sqf"});
    EXPECT_EQ(r.status, failing ? 2 : 0);
    std::vector<nlohmann::json> got;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), want.diagnostics.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const vek::Diagnostic& d = want.diagnostics[k];
      SCOPED_TRACE(k);
      EXPECT_EQ(got[k]["code"], d.code);
      EXPECT_EQ(got[k]["line"], d.line);
      EXPECT_EQ(got[k]["column"], d.column);
      EXPECT_EQ(got[k]["length"], d.length);
      EXPECT_EQ(got[k]["message"], d.message);
      if (HasFailure()) return;
    }
  }
}

// A large file's report quotes the file as it is written, a batch at a time. A file that changes
// meanwhile (here while the report waits for a slow reader) gets its report up to that point, then
// a line that says so, status 1, and no output, instead of lines that quote other bytes.
TEST(CommandLine, FileChangedWhileItsReportIsWrittenStopsIt) {
  TempDir t;
  std::string source;
  for (int i = 0; source.size() < (std::size_t{5} << 20); ++i) source += "var x" + std::to_string(i) + " = a b;\n";
  writeFile(t / "big.vek", source);
  const Outcome whole = vek(t.path, {"big.vek", "-o", "whole.sqf"});
  ASSERT_EQ(whole.status, 0);
  const std::string notice = "vek: big.vek: the file changed while its diagnostics were written; they stop here\n";
  for (const bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrunk" : "rewritten");
    writeFile(t / "big.vek", source);
    const fs::path fifo = t / "report";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is open before the child starts, whose opening of the writing end would
    // otherwise wait for it while the parent waits for the child to start.
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, t.path.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, fifo.c_str(), O_WRONLY, 0);
    std::vector<std::string> args{VEK_BINARY, "big.vek", "-o", "big.sqf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VEK_BINARY, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    std::string err;
    char buffer[1 << 16];
    auto readSome = [&](std::size_t until) {
      while (err.size() < until) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) return;
        err.append(buffer, static_cast<std::size_t>(got));
      }
    };
    // The first lines arrive once the file is translated; the rest of the first batch waits.
    readSome(100000);
    if (shrink) {
      ASSERT_EQ(truncate((t / "big.vek").c_str(), 1000), 0);
    } else {
      std::string other = source;
      other[10] = 'y';
      writeFile(t / "big.vek", other);
    }
    readSome(~std::size_t{0});
    close(in);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    ASSERT_GT(err.size(), notice.size());
    EXPECT_EQ(err.substr(err.size() - notice.size()), notice);
    const std::string shown = err.substr(0, err.size() - notice.size());
    EXPECT_GT(shown.size(), 100000u);
    EXPECT_LT(shown.size(), whole.err.size());
    EXPECT_EQ(whole.err.substr(0, shown.size()), shown) << "only lines of the file as it was";
    EXPECT_FALSE(fs::exists(t / "big.sqf")) << "a file that changed keeps its previous output";
  }
}

TEST(CommandLine, ColourOnlyWhenAskedOrOnATerminal) {
  TempDir t;
  writeFile(t / "bad.vek", kBad);
  const Outcome always = vek(t.path, {"--color", "always", "bad.vek"}, {}, {"NO_COLOR=1"});
  EXPECT_EQ(always.err,
            "\033[1mbad.vek:2:4: \033[0m\033[1;31merror:\033[0m\033[1m Parse error, expected '(' "
            "but was ';' [syntax-error]\033[0m\nfoo;\n\033[1;32m   ^\033[0m\n");
  const std::string plain = "bad.vek:2:4: error: Parse error, expected '(' but was ';' [syntax-error]\nfoo;\n   ^\n";
  EXPECT_EQ(vek(t.path, {"bad.vek"}).err, plain);  // standard error is a file, not a terminal
  EXPECT_EQ(vek(t.path, {"--color", "never", "bad.vek"}).err, plain);
}

TEST(CommandLine, NotesOfAFailureFollowIt) {
  TempDir t;
  writeFile(t / "a.vek", "var a = 1;\nif a {\n  return a");
  EXPECT_EQ(vek(t.path, {"-W", "none", "a.vek"}).err,
            "a.vek:3:11: error: No more tokens [syntax-error]\n  return a\n          ^\n"
            "a.vek:3:10: note: the text 'a' at the end was dropped: a word becomes a token only "
            "when a delimiter such as ';' ends it\n  return a\n         ^\n");
}

// An ending signal in the middle of a large run leaves every output whole and no temporary file.
TEST(CommandLine, SignalLeavesNothingHalfWritten) {
  TempDir t;
  std::string big;
  for (int i = 0; i < 2000; ++i) big.append("var x = ").append(std::to_string(i)).append(";\nfoo(x, 2);\n");
  for (int i = 0; i < 400; ++i) writeFile(t / ("src/f" + std::to_string(i) + ".vek"), big);
  ASSERT_EQ(vek(t.path, {"-d", "want", "src"}).status, 0);
  const std::string want = readFile(t / "want/f0.sqf");
  for (const int delayMs : {0, 5, 20, 60}) {
    SCOPED_TRACE(delayMs);
    fs::remove_all(t / "out");
    Process p(t.path, {"-d", "out", "src"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    p.signal(SIGTERM);
    const Outcome r = p.wait();
    EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status;
    if (!fs::exists(t / "out")) continue;
    for (const std::string& f : filesBelow(t / "out")) {
      ASSERT_EQ(fs::path(f).extension(), ".sqf") << f;
      ASSERT_EQ(readFile(t / "out" / f), want) << f;
    }
  }
}

TEST(CommandLine, WatchTranslatesEditsNewFilesAndRenamesUntilTerminated) {
  TempDir t;
  writeFile(t / "src/a.vek", "var a = 1;\n");
  Process watch(t.path, {"--watch", "-d", "out", "src"});
  const fs::path a = t / "out/a.sqf";
  ASSERT_TRUE(eventually([&] { return readFile(a) == "a = 1;\n\n"; })) << watch.err();
  ASSERT_TRUE(eventually([&] { return watch.err().find("watching") != std::string::npos; }));

  writeFile(t / "src/a.vek", "var a = 2;\n");
  EXPECT_TRUE(eventually([&] { return readFile(a) == "a = 2;\n\n"; })) << "edit";

  writeFile(t / "src/sub/new.vek", "var n = 1;\n");
  EXPECT_TRUE(eventually([&] { return readFile(t / "out/sub/new.sqf") == "n = 1;\n\n"; })) << "new file";

  // An editor's save: the new text goes to a temporary name, then is renamed over the old file.
  writeFile(t / "src/.a.vek.swp", "var a = 3;\n");
  fs::rename(t / "src/.a.vek.swp", t / "src/a.vek");
  EXPECT_TRUE(eventually([&] { return readFile(a) == "a = 3;\n\n"; })) << "rename into place";

  writeFile(t / "src/broken.vek", kBad);
  EXPECT_TRUE(eventually([&] { return watch.err().find("failed src/broken.vek") != std::string::npos; }));
  EXPECT_NE(watch.err().find("src/broken.vek:2:4: error: "), std::string::npos);

  fs::remove(t / "src/sub/new.vek");
  EXPECT_TRUE(eventually([&] { return !fs::exists(t / "out/sub/new.sqf"); })) << "removed input";

  // A folder moved in brings its files; moved out, it takes their outputs along.
  writeFile(t / "incoming/deep/x.vek", "var x = 1;\n");
  fs::rename(t / "incoming", t / "src/incoming");
  EXPECT_TRUE(eventually([&] { return readFile(t / "out/incoming/deep/x.sqf") == "x = 1;\n\n"; }));
  fs::rename(t / "src/incoming", t / "away");
  EXPECT_TRUE(eventually([&] { return !fs::exists(t / "out/incoming/deep/x.sqf"); }));

  watch.signal(SIGTERM);
  const Outcome r = watch.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("translated src/a.vek"), std::string::npos) << r.err;
  EXPECT_EQ(filesBelow(t / "out"), (std::vector<std::string>{"a.sqf"}));
}

TEST(CommandLine, WatchFollowsANamedFileSavedByRename) {
  TempDir t;
  writeFile(t / "a.vek", "var a = 1;\n");
  Process watch(t.path, {"--watch", "a.vek"});
  ASSERT_TRUE(eventually([&] { return watch.err().find("watching") != std::string::npos; }));
  writeFile(t / "a.vek.new", "var a = 2;\n");
  fs::rename(t / "a.vek.new", t / "a.vek");
  EXPECT_TRUE(eventually([&] { return countOf(watch.err(), "translated a.vek") == 2; })) << watch.err();
  watch.signal(SIGINT);
  const Outcome r = watch.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a = 1;\n\na = 2;\n\n");
}

}  // namespace

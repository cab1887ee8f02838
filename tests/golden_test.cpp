// Golden end-to-end cases: each directory under tests/golden holds
//   in.vek   the source, copied to in/simple.vek in a fresh directory (absent: no input file)
//   stdout   the exact expected standard output
//   stderr   the expected start of standard error, whole lines (empty: standard error stays empty)
//   status   the expected exit status, a decimal number
// and the real binary is run there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct RunResult {
  std::string out, err;
  int status = -1;
};

// Runs the binary in `dir` with standard output and error captured in files.
RunResult runVek(const fs::path& dir) {
  const fs::path outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string cwd = fs::current_path();
  fs::current_path(dir);
  char* argv[] = {const_cast<char*>(VEK_BINARY), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, VEK_BINARY, &fa, nullptr, argv, environ);
  fs::current_path(cwd);
  posix_spawn_file_actions_destroy(&fa);
  RunResult r;
  if (rc != 0) return r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = readAll(outPath);
  r.err = readAll(errPath);
  return r;
}

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(GOLDEN_DIR)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesExpectedOutput) {
  const fs::path src = fs::path(GOLDEN_DIR) / GetParam();
  const fs::path dir = fs::temp_directory_path() / ("vek-golden-" + std::to_string(getpid()) + "-" + GetParam());
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  if (fs::exists(src / "in.vek")) fs::copy_file(src / "in.vek", dir / "in" / "simple.vek");

  const RunResult r = runVek(dir);
  const std::string wantErr = readAll(src / "stderr");
  EXPECT_EQ(r.status, std::stoi(readAll(src / "status")));
  EXPECT_EQ(r.out, readAll(src / "stdout"));
  if (wantErr.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.substr(0, wantErr.size()), wantErr);
    EXPECT_TRUE(r.err.size() == wantErr.size() || r.err[wantErr.size() - 1] == '\n')
        << "expected whole lines of standard error";
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace

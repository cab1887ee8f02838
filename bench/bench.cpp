// vekbench: times the translator against the floor (read the file whole, write it twice) on
// generated programs, and prints wall time, throughput and peak memory for both.
//
//   vekbench --vek PATH --floor PATH --work DIR [--floor-parallel PATH] [--size MIB] [--runs N]
//            [--shape-size MIB] [--shape-runs N] [--no-shapes] [--startup N]
//   vekbench --vek PATH --work DIR --smoke
//
// --smoke generates a small program of every shape and checks that the translator takes each one
// with exit status 0 and nothing on standard error; the test suite runs it so that the generator
// cannot drift away from the language.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "generator.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time over all threads
  double peakRssBytes = 0;
  int status = -1;
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `exe` with `dir` as working directory, standard output to /dev/null and standard error to
// `errPath`, and returns its wall time, peak resident set and exit status.
Run runIn(const fs::path& dir, const std::string& exe, const std::string& errPath = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  Run r;
  const double start = now();
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "vekbench: cannot run %s\n", exe.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  r.seconds = now() - start;
  r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  r.peakRssBytes = static_cast<double>(ru.ru_maxrss) * 1024.0;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes a program of `shape` into DIR/in/simple.vek and returns its size. A child process does
// the generating: the peak resident set that the kernel reports for a spawned process includes the
// spawning process's own peak, which must therefore stay small.
std::size_t writeProgram(const fs::path& dir, vekbench::Shape shape, std::size_t bytes) {
  fs::create_directories(dir / "in");
  const fs::path path = dir / "in" / "simple.vek";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    std::string text;
    text.reserve(bytes + 4096);
    vekbench::generate(shape, bytes, 1, text);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    _exit(f ? 0 : 1);
  }
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "vekbench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return fs::file_size(path);
}

struct Measured {
  std::string name;
  double bytes = 0;
  double vekSeconds = 0, floorSeconds = 0;
  double vekRss = 0, floorRss = 0;
  double vekCpu = 0, floorCpu = 0;  // processor time, user and system, over all threads
  // Round by round, the translator's wall time here and on the program alongside, if any.
  std::vector<double> vekRounds, alongsideRounds;
};

// While one lives, this process and what it spawns run on the first processor it may use only,
// as under `taskset -c 0`.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;
};

// Runs the translator in `dir`, and exits when it fails.
Run runVek(const fs::path& dir, const std::string& vek, const std::string& name) {
  const std::string err = (dir / "stderr.txt").string();
  const Run v = runIn(dir, vek, err);
  if (v.status != 0) {
    std::fprintf(stderr, "vekbench: vek exited with status %d on %s (see %s)\n", v.status,
                 name.c_str(), err.c_str());
    std::exit(1);
  }
  return v;
}

// Times the translator and the floor alternately on the same file, after one untimed run of each
// so that both find the file in the page cache. With `alongside`, the translator also runs on the
// program there in every round, and the times of both go into the result round by round: a ratio
// of the two taken in each round then holds however the machine's speed drifts over the minutes.
Measured measure(const std::string& name, const fs::path& dir, double bytes, const std::string& vek,
                 const std::string& floorExe, int runs, const fs::path* alongside = nullptr) {
  std::vector<double> vt, ft, vr, fr, vc, fc, at;
  for (int i = -1; i < runs; ++i) {
    const Run v = runVek(dir, vek, name);
    const Run f = runIn(dir, floorExe);
    if (alongside != nullptr) {
      const Run a = runVek(*alongside, vek, "ordinary");
      if (i >= 0) at.push_back(a.seconds);
    }
    if (i < 0) continue;
    vt.push_back(v.seconds);
    ft.push_back(f.seconds);
    vr.push_back(v.peakRssBytes);
    fr.push_back(f.peakRssBytes);
    vc.push_back(v.cpuSeconds);
    fc.push_back(f.cpuSeconds);
  }
  return {name,       bytes,      median(vt), median(ft), median(vr),
          median(fr), median(vc), median(fc), vt,         at};
}

void header() {
  std::printf("%-16s %9s %8s %8s %8s %8s %7s %8s %8s %7s\n", "program", "size MiB", "vek s", "MiB/s",
              "floor s", "MiB/s", "time x", "vek RSS", "floor RSS", "cpu x");
  std::printf("%-16s %9s %8s %8s %8s %8s %7s %8s %8s %7s\n", "", "", "", "", "", "", "vek/flr",
              "/input", "/input", "vek/flr");
}

void row(const Measured& m) {
  const double mib = m.bytes / kMiB;
  std::printf("%-16s %9.1f %8.3f %8.0f %8.3f %8.0f %7.2f %8.2f %8.2f %7.2f\n", m.name.c_str(),
              mib, m.vekSeconds, mib / m.vekSeconds, m.floorSeconds, mib / m.floorSeconds,
              m.vekSeconds / m.floorSeconds, m.vekRss / m.bytes, m.floorRss / m.bytes,
              m.vekCpu / m.floorCpu);
  std::fflush(stdout);
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

int smoke(const std::string& vek, const fs::path& work) {
  int failed = 0;
  for (const auto& s : vekbench::kShapes) {
    const fs::path dir = work / ("smoke-" + std::string(s.name));
    writeProgram(dir, s.shape, 256 * 1024);
    const std::string err = (dir / "stderr.txt").string();
    const Run r = runIn(dir, vek, err);
    const bool quiet = fs::file_size(err) == 0;
    if (r.status != 0 || !quiet) {
      std::printf("FAIL %.*s: exit status %d, standard error %s\n", int(s.name.size()),
                  s.name.data(), r.status, quiet ? "empty" : "not empty");
      ++failed;
    } else {
      std::printf("ok   %.*s\n", int(s.name.size()), s.name.data());
      fs::remove_all(dir);
    }
  }
  return failed == 0 ? 0 : 1;
}

// Start-up: many runs on the smallest real program, against /bin/true, alternating in batches.
void startup(const std::string& vek, const fs::path& work, int runs) {
  const fs::path dir = work / "startup";
  fs::create_directories(dir / "in");
  std::ofstream(dir / "in" / "simple.vek", std::ios::binary) << "var x = 5;\n";
  constexpr int kBatch = 50;
  double vekTotal = 0, trueTotal = 0;
  for (int done = 0; done < runs; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      const Run r = runIn(dir, vek);
      if (r.status != 0) {
        std::fprintf(stderr, "vekbench: vek failed on the tiny program\n");
        std::exit(1);
      }
      vekTotal += r.seconds;
    }
    for (int i = 0; i < kBatch; ++i) trueTotal += runIn(dir, "/bin/true").seconds;
  }
  const int n = (runs + kBatch - 1) / kBatch * kBatch;
  const double v = vekTotal / n * 1e6, t = trueTotal / n * 1e6;
  std::printf("\nstart-up, mean of %d runs each: vek %.0f us, /bin/true %.0f us, ratio %.2f "
              "(target <= 2.5: %s)\n",
              n, v, t, v / t, verdict(v / t <= 2.5));
}

}  // namespace

int main(int argc, char** argv) {
  std::string vek, floorExe, floorParallel;
  fs::path work;
  int sizeMiB = 256, runs = 5, shapeMiB = 64, shapeRuns = 15, startupRuns = 1000;
  bool shapes = true, smokeOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vekbench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--vek") vek = fs::absolute(value());
    else if (a == "--floor") floorExe = fs::absolute(value());
    else if (a == "--floor-parallel") floorParallel = fs::absolute(value());
    else if (a == "--work") work = fs::absolute(value());
    else if (a == "--size") sizeMiB = std::atoi(value().c_str());
    else if (a == "--runs") runs = std::atoi(value().c_str());
    else if (a == "--shape-size") shapeMiB = std::atoi(value().c_str());
    else if (a == "--shape-runs") shapeRuns = std::atoi(value().c_str());
    else if (a == "--startup") startupRuns = std::atoi(value().c_str());
    else if (a == "--no-shapes") shapes = false;
    else if (a == "--smoke") smokeOnly = true;
    else {
      std::fprintf(stderr, "vekbench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (vek.empty() || work.empty() || (!smokeOnly && floorExe.empty())) {
    std::fprintf(stderr, "usage: vekbench --vek PATH --floor PATH --work DIR [options]\n");
    return 2;
  }
  // A median needs one run at least, and the sizes a program to generate.
  if (runs < 1 || shapeRuns < 1 || sizeMiB < 1 || shapeMiB < 1 || startupRuns < 0) {
    std::fprintf(stderr, "vekbench: --runs, --shape-runs, --size and --shape-size take a number from 1 "
                         "on, --startup one from 0 on\n");
    return 2;
  }
  fs::create_directories(work);
  if (smokeOnly) return smoke(vek, work);

  const std::size_t big = static_cast<std::size_t>(sizeMiB) << 20;
  const std::size_t small = big / 8;
  std::printf("median of %d runs; standard output of both goes to /dev/null\n\n", runs);
  header();

  const fs::path bigDir = work / "ordinary-big";
  const Measured m = measure("ordinary", bigDir, double(writeProgram(bigDir, vekbench::Shape::kOrdinary, big)),
                             vek, floorExe, runs);
  row(m);
  // The translator reads a large file with several threads; so does this floor. Both are timed
  // again, alternately, on the same file.
  Measured p;
  if (!floorParallel.empty()) {
    p = measure("ordinary", bigDir, m.bytes, vek, floorParallel, runs);
    p.name = "vs par. floor";
    row(p);
  }
  const fs::path smallDir = work / "ordinary-small";
  const Measured s = measure("ordinary", smallDir,
                             double(writeProgram(smallDir, vekbench::Shape::kOrdinary, small)), vek,
                             floorExe, runs);
  row(s);
  fs::remove_all(smallDir);

  // The same program on one processor, and a program below the size at which the translator
  // starts threads, also on one: what a user with few processors, or an editor re-translating a
  // file, waits for.
  Measured one, three;
  {
    const OneProcessor pinned;
    one = measure("ordinary", bigDir, m.bytes, vek, floorExe, runs);
    one.name = "one processor";
    row(one);
    const fs::path threeDir = work / "ordinary-3mib";
    three = measure("ordinary", threeDir,
                    double(writeProgram(threeDir, vekbench::Shape::kOrdinary, std::size_t{3} << 20)),
                    vek, floorExe, 5 * runs);
    three.name = "3 MiB, one proc.";
    row(three);
    fs::remove_all(threeDir);
  }
  fs::remove_all(bigDir);

  const double timeRatio = m.vekSeconds / m.floorSeconds;
  const double rss = m.vekRss / m.bytes;
  // Per byte, so that the few bytes by which each program overshoots its size do not count.
  const double scaling = (m.vekSeconds / m.bytes) / (s.vekSeconds / s.bytes);
  std::printf("\n%d MiB: time vek/floor %.2f (target <= 3: %s), peak RSS/input %.2f (target <= 3.5: %s)\n",
              sizeMiB, timeRatio, verdict(timeRatio <= 3), rss, verdict(rss <= 3.5));
  if (!floorParallel.empty()) {
    std::printf("%d MiB: time vek/floor that reads with several threads as vek does: %.2f\n",
                sizeMiB, p.vekSeconds / p.floorSeconds);
  }
  std::printf("scaling: %d MiB time / (8 x %d MiB time), per byte: %.2f (target <= 1.2: %s)\n",
              sizeMiB, sizeMiB / 8, scaling, verdict(scaling <= 1.2));
  // Before the translator's work was made lighter, on this kind of machine: 12.4 on one
  // processor, processor time 12.5 to 14.9 times the floor's, 7.6 on 3.3 MiB.
  const double oneRatio = one.vekSeconds / one.floorSeconds;
  const double cpuRatio = std::max(m.vekCpu / m.floorCpu, one.vekCpu / one.floorCpu);
  const double threeRatio = three.vekSeconds / three.floorSeconds;
  std::printf("one processor: %d MiB time vek/floor %.2f (was 12.4; target <= 4: %s)\n", sizeMiB,
              oneRatio, verdict(oneRatio <= 4));
  std::printf("processor time over all threads vek/floor: %.2f on all processors, %.2f on one "
              "(was 14.9 and 12.5; target <= 5: %s)\n",
              m.vekCpu / m.floorCpu, one.vekCpu / one.floorCpu, verdict(cpuRatio <= 5));
  std::printf("3 MiB on one processor: time vek/floor %.2f (was 7.6; target <= 3: %s)\n",
              threeRatio, verdict(threeRatio <= 3));

  if (shapes) {
    const std::size_t bytes = static_cast<std::size_t>(shapeMiB) << 20;
    std::printf("\nshapes at %d MiB, %d rounds (\"x ord\" = vek time per byte against ordinary "
                "code, the median of the rounds' ratios)\n",
                shapeMiB, shapeRuns);
    header();
    // Ordinary code stays on disk and runs beside each other shape, in turn with it.
    const fs::path ordinaryDir = work / "shape-ordinary";
    const double ordinaryBytes = double(writeProgram(ordinaryDir, vekbench::Shape::kOrdinary, bytes));
    bool allMet = true;
    for (const auto& sh : vekbench::kShapes) {
      const bool ordinary = sh.shape == vekbench::Shape::kOrdinary;
      const fs::path dir = ordinary ? ordinaryDir : work / ("shape-" + std::string(sh.name));
      const double size = ordinary ? ordinaryBytes : double(writeProgram(dir, sh.shape, bytes));
      const Measured r = measure(std::string(sh.name), dir, size, vek, floorExe, shapeRuns,
                                 ordinary ? nullptr : &ordinaryDir);
      if (!ordinary) fs::remove_all(dir);
      row(r);
      // A slow run of either in a round, as when fresh memory comes slowly for a while, moves
      // that round's ratio alone, and the median passes over it.
      std::vector<double> ratios;
      for (std::size_t i = 0; i < r.alongsideRounds.size(); ++i) {
        ratios.push_back((r.vekRounds[i] / r.bytes) / (r.alongsideRounds[i] / ordinaryBytes));
      }
      const double ordinarySeconds = ordinary ? r.vekSeconds : median(r.alongsideRounds);
      const double x = ordinary ? 1.0 : median(ratios);
      allMet = allMet && x <= 1.5;
      std::printf("%-16s x ord %.2f (ordinary code in the same rounds: %.3f s)\n", "", x,
                  ordinarySeconds);
    }
    fs::remove_all(ordinaryDir);
    std::printf("no shape slower than 1.5x ordinary code (was up to 5x): %s\n", verdict(allMet));
  }
  if (startupRuns > 0) startup(vek, work, startupRuns);
  return 0;
}

#include "cli.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "diagnostics.hpp"
#include "files.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "parser.hpp"
#include "warnings.hpp"
#include "watch.hpp"

#ifndef VEK_VERSION
#define VEK_VERSION "unknown"
#endif

namespace vekcli {
namespace {

constexpr int kUsage = 64;

constexpr const char* kExamples = R"(Examples:
  vek script.vek                 print the translation of one file
  cat a.vek | vek - > a.sqf      translate standard input
  vek -o build/a.sqf a.vek       write one translation to a file
  vek src                        write NAME.sqf beside every NAME.vek under src
  vek -d build src               mirror src into build: src/a/b.vek becomes build/a/b.sqf
  vek --check src                report every problem, write nothing (for CI)
  vek --watch -d build src       translate again whatever changes, until Ctrl-C
  vek -- -odd-name.vek           a file whose name starts with '-'

Warnings:
  -W error        every warning is an error: the file fails and its output is not written
  -W none         no warnings at all
  -W no-CODE      leave out one warning (its CODE is shown in brackets after it)
  -W CODE         bring one back after -W none
  -W all          every warning again

Other ways to run it:
  vek             translate in/simple.vek: its stripped source, then its translation
  vek lsp         the language server, on standard input and output (vek ./lsp for a file)

Exit status:
  0   everything translated
  1   a file could not be read or written
  2   an input has a syntax error (or a warning, with -W error)
  64  the command line is wrong
)";

std::string reasonOf(int error) { return std::strerror(error); }

struct UsageError {
  std::string what;
};

// The lines that show a file's diagnostics, put together in blocks on several threads, into one
// buffer with room for the most that each block can take: the buffer's large pages are touched
// only as far as they are written. Each diagnostic is first put together in a string the thread
// keeps, then copied into place; its lines are a slice of the buffer.
class DiagnosticLines {
 public:
  struct Shown {
    const Style* style;
    std::string_view path;
    std::string_view source;
    std::string_view explanation;  // of the error, if one is among them
    bool warningsAreErrors;
  };
  // Puts together the lines of each of `list`, of which null entries show nothing.
  void add(const std::vector<const vek::Diagnostic*>& list, const Shown& how, unsigned threads) {
    constexpr std::size_t kBlock = 1024;
    // What a diagnostic's lines hold beyond its path, message and explanation: place, severity,
    // code, colours, and the source line and caret, each at most a little over kMaxShownLine.
    constexpr std::size_t kMostPerDiagnostic = 256 + 4 * vek::kMaxShownLine;
    const std::size_t first = lines_.size();
    lines_.resize(first + list.size());
    const std::size_t blocks = (list.size() + kBlock - 1) / kBlock;
    std::vector<std::size_t> start(blocks + 1, 0);
    for (std::size_t k = 0; k < list.size(); ++k) {
      const vek::Diagnostic* d = list[k];
      if (d == nullptr) continue;
      std::size_t most = kMostPerDiagnostic + how.path.size() + d->message.size() + d->code.size();
      if (d->severity != vek::Severity::kWarning) most += 2 * how.explanation.size();
      start[k / kBlock + 1] += most;
    }
    for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
    vek::Buffer& text = buffers_.emplace_back(start[blocks]);
    // Should a block need more room after all, its diagnostics that do not fit get strings of
    // their own.
    auto& overflow = overflow_.emplace_back(blocks);
    vek::parallelFor(blocks, blocks > 1 ? threads : 1, [&](std::size_t b) {
      thread_local std::string one;
      std::size_t at = start[b];
      for (std::size_t k = b * kBlock; k < std::min(list.size(), (b + 1) * kBlock); ++k) {
        const vek::Diagnostic* d = list[k];
        if (d == nullptr) continue;
        one.clear();
        if (d->severity == vek::Severity::kWarning) {
          appendDiagnostic(one, *how.style, how.path, how.source, *d,
                           how.warningsAreErrors ? vek::Severity::kError : vek::Severity::kWarning);
        } else {
          appendDiagnostic(one, *how.style, how.path, how.source, *d, vek::Severity::kError);
          appendNotes(one, *how.style, how.path, how.source, *d, how.explanation);
        }
        if (at + one.size() <= start[b + 1]) {
          std::memcpy(text.data() + at, one.data(), one.size());
          lines_[first + k] = {text.data() + at, one.size()};
          at += one.size();
        } else {
          lines_[first + k] = overflow[b].emplace_back(one);
        }
      }
    });
  }
  // The lines of the k-th diagnostic added, empty for one that shows nothing.
  std::string_view operator[](std::size_t k) const { return lines_[k]; }

 private:
  std::vector<std::string_view> lines_;
  std::deque<vek::Buffer> buffers_;
  std::deque<std::vector<std::deque<std::string>>> overflow_;
};

// One job's outcome, kept until every job is done so that reports come out in order.
struct JobResult {
  std::vector<vek::Diagnostic> diagnostics;  // kept until the pass is done, see runJobs
  // What is shown on standard error, in order: the first `blocksAt` texts of `report`, the
  // lines of the file's diagnostics in `blockPieces`, then the rest of `report`.
  std::vector<std::string> report;
  std::size_t blocksAt = 0;
  std::vector<std::string_view> blockPieces;  // into early and late
  DiagnosticLines early;  // of the warnings the text shows, put together during the translation
  DiagnosticLines late;   // of the rest, put together after it
  std::string& text() {
    if (report.size() <= blocksAt) report.emplace_back();
    return report.back();
  }
  vek::Result output;  // its pieces, for standard output
  int status = 0;
  bool translated = false;
};

bool keepWarning(const Settings& s, const vek::Diagnostic& d) {
  if (s.enabledWarnings.count(d.code) != 0) return true;
  const auto codes = vek::warningCodes();
  // A warning this front end does not know of cannot have been turned off by name.
  return std::find(codes.begin(), codes.end(), d.code) == codes.end() &&
         !s.enabledWarnings.empty();
}

// Which warnings are shown, asked about one warning after another: most warnings of a file with
// many share a code, so the answer for the last code is kept.
class WarningFilter {
 public:
  explicit WarningFilter(const Settings& s) : s_(s) {}
  bool operator()(const vek::Diagnostic& d) {
    if (d.code != code_ || !asked_) {
      code_ = d.code;
      kept_ = keepWarning(s_, d);
      asked_ = true;
    }
    return kept_;
  }
  // The code as warningCodes() holds it, or empty for one it does not list.
  std::string_view known(std::string_view code) {
    if (code != knownAsked_) {
      knownAsked_ = code;
      const auto codes = vek::warningCodes();
      const auto at = std::find(codes.begin(), codes.end(), code);
      knownCode_ = at == codes.end() ? std::string_view() : *at;
    }
    return knownCode_;
  }

 private:
  const Settings& s_;
  std::string code_;
  bool kept_ = false, asked_ = false;
  std::string knownAsked_;
  std::string_view knownCode_;
};

// The output folders of one pass, each made when the first output that goes there is written, so
// that an input that fails leaves no empty folder behind; a folder that cannot be made is reported
// once.
class OutputFolders {
 public:
  // 0, or the errno value, with `report` set the first time a folder is found missing.
  int make(const std::string& folder, bool& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [at, fresh] = made_.emplace(folder, 0);
    if (fresh) at->second = makeFolders(folder);
    report = fresh && at->second != 0;
    return at->second;
  }
 private:
  std::mutex mutex_;
  std::map<std::string, int> made_;
};

void runJob(const Job& job, const Settings& s, const vek::Options& options, bool large,
            OutputFolders& folders, JobResult& r) {
  const std::string shownPath = job.input == "-" ? "<stdin>" : job.input;
  // With warnings, the diagnostics need the file's bytes as they were after its buffer has been
  // translated in place: they come from a mapping of it, which costs nothing until read.
  ReadResult in = readInput(job.input, large, options.warnings);
  if (in.error != 0) {
    appendFileError(r.text(), s.style, shownPath, reasonOf(in.error));
    r.status = 1;
    return;
  }
  // A regular file is translated in the buffer it was read into; the bytes the diagnostics show
  // are then those mapped, or read again, only when there are some.
  ReadResult again;
  bool reread = false;
  const auto original = [&]() -> std::string_view {
    if (in.mapped.mapped()) return in.mapped.view();
    if (!reread) {
      reread = true;
      again = readInput(job.input, large);
    }
    return again.view();
  };
  // The warnings that the text shows are known while the rest is still being translated: their
  // lines are put together then, on half the processors, and the others' after it.
  const unsigned threads = large ? vek::availableProcessors() : 1;
  DiagnosticLines::Shown how{&s.style, shownPath, {}, {}, s.warningsAreErrors};
  struct Early {
    std::size_t offset;
    std::string_view code;  // one of warningCodes()
  };
  std::vector<Early> early;
  WarningFilter keep(s);
  vek::Options withLines = options;
  withLines.lexicalWarnings = [&](const std::vector<vek::Diagnostic>& found, std::string_view bytes) {
    std::vector<const vek::Diagnostic*> list(found.size());
    early.resize(found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
      early[k] = {found[k].offset, keep.known(found[k].code)};
      if (keep(found[k])) list[k] = &found[k];
    }
    DiagnosticLines::Shown in = how;
    in.source = bytes;
    r.early.add(list, in, std::max(1u, threads / 2));
  };
  vek::Result result;
  std::string_view source;
  if (in.regular) {
    result = vek::translate(std::move(in.bytes), withLines, shownPath, original);
  } else {
    result = vek::translate(in.view(), withLines, shownPath);
    source = in.view();
  }
  bool failed = !result.ok;
  const std::vector<vek::Diagnostic>& diagnostics = result.diagnostics;
  std::vector<std::string_view> lines(diagnostics.size());
  std::vector<const vek::Diagnostic*> later;
  std::vector<std::size_t> laterAt;
  for (std::size_t k = 0, e = 0; k < diagnostics.size(); ++k) {
    const vek::Diagnostic& d = diagnostics[k];
    const bool warning = d.severity == vek::Severity::kWarning;
    const bool kept = !warning || keep(d);
    if (warning && kept && s.warningsAreErrors) failed = true;
    if (e < early.size() && d.offset == early[e].offset && d.code == early[e].code) {
      lines[k] = r.early[e++];
    } else if (kept) {
      later.push_back(&d);
      laterAt.push_back(k);
    }
  }
  if (!later.empty()) {
    if (in.regular) source = original();
    how.source = source;
    how.explanation = result.explanation;
    r.late.add(later, how, threads);
    for (std::size_t k = 0; k < later.size(); ++k) lines[laterAt[k]] = r.late[k];
  }
  // Lines that follow each other in memory go out as one piece.
  r.blocksAt = r.report.size();
  for (const std::string_view line : lines) {
    if (line.empty()) continue;
    std::string_view* last = r.blockPieces.empty() ? nullptr : &r.blockPieces.back();
    if (last != nullptr && last->data() + last->size() == line.data()) {
      *last = std::string_view(last->data(), last->size() + line.size());
    } else {
      r.blockPieces.push_back(line);
    }
  }
  r.diagnostics = std::move(result.diagnostics);
  if (in.mapped.changed()) {
    // The file shrank while it was translated: what the diagnostics quote is not its text.
    r.report.clear();
    r.blockPieces.clear();
    r.blocksAt = 0;
    appendFileError(r.text(), s.style, shownPath, "the file changed while it was translated");
    r.status = 1;
    return;
  }
  if (failed) {
    r.status = 2;
    return;
  }
  in.bytes = vek::Buffer();
  again.bytes = vek::Buffer();
  if (s.destination == Destination::kNowhere) {
    r.translated = true;
    return;
  }
  if (s.destination == Destination::kStandardOutput || job.output == "-") {
    r.output = std::move(result);
    if (r.output.pieces.empty()) r.output.pieces.emplace_back(r.output.output);
    r.translated = true;
    return;
  }
  if (result.pieces.empty()) result.pieces.emplace_back(result.output);
  bool first = false;
  const std::string folder = parentOf(job.output);
  if (const int e = folders.make(folder, first); e != 0) {
    if (first) appendFileError(r.text(), s.style, folder, "cannot make this folder: " + reasonOf(e));
    r.status = 1;
    return;
  }
  const WriteResult w =
      replaceFile(job.output, result.pieces, s.destination == Destination::kOutputFile);
  if (w.outcome == WriteOutcome::kFailed) {
    appendFileError(r.text(), s.style, job.output, reasonOf(w.error));
    r.status = 1;
    return;
  }
  r.translated = true;
}

// -W VALUE, in the order given: later values override earlier ones.
void applyWarningOptions(const std::vector<std::string>& values, Settings& s) {
  const auto codes = vek::warningCodes();
  for (const std::string_view code : codes) s.enabledWarnings.emplace(code);
  const auto known = [&](std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  for (const std::string& v : values) {
    if (v == "error") {
      s.warningsAreErrors = true;
    } else if (v == "no-error") {
      s.warningsAreErrors = false;
    } else if (v == "none") {
      s.enabledWarnings.clear();
    } else if (v == "all") {
      for (const std::string_view code : codes) s.enabledWarnings.emplace(code);
    } else if (v.rfind("no-", 0) == 0 && known(std::string_view(v).substr(3))) {
      s.enabledWarnings.erase(v.substr(3));
    } else if (known(v)) {
      s.enabledWarnings.insert(v);
    } else {
      std::string list;
      for (const std::string_view code : codes) list.append(list.empty() ? "" : ", ").append(code);
      throw UsageError{"unknown warning option '-W " + v + "' (error, none, all, CODE or no-CODE; the codes: " + list + ")"};
    }
  }
  s.options.warnings = !s.enabledWarnings.empty();
}

bool colorWanted(const std::string& choice) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && noColor[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return isatty(STDERR_FILENO) == 1;
}

std::string normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// Ends the process when SIGINT, SIGTERM or SIGHUP arrives, once no output is half written. The
// signals are blocked in every other thread, so only this one ever sees them.
void endOnSignals(bool watching) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, watching] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Watching ends only this way, and that is its clean end.
    endWhenNothingIsHalfWritten(watching ? 0 : 128 + sig);
  }).detach();
}

int run(int argc, char** argv) {
  CLI::App app{"vek translates Vek programs into SQF.\n\n"
               "Each PATH is a .vek file (named on its own, any file name is taken), a folder\n"
               "(every *.vek file below it) or - for standard input. One input goes to standard\n"
               "output unless -o or -d says otherwise; several inputs or a folder give NAME.sqf\n"
               "beside each NAME.vek. An output is replaced whole or not at all, and one whose\n"
               "bytes would not change is left alone.\n",
               "vek"};
  app.footer(kExamples);
  app.set_version_flag("--version", "vek " VEK_VERSION, "Print the version and exit");
  std::vector<std::string> paths;
  std::string outputFile, outputFolder, errorFormat = "human", color = "auto";
  std::vector<std::string> warningValues;
  bool check = false, watch = false, engine = false;
  app.add_option("PATH", paths, "Files, folders, or - for standard input")->type_name("PATH");
  app.add_option("-o,--output", outputFile, "Write the translation of the one input to FILE")
      ->type_name("FILE");
  app.add_option("-d,--out-dir", outputFolder,
                 "Write each translation below DIR, mirroring the input's path below its folder")
      ->type_name("DIR");
  app.add_flag("--check", check, "Translate and report everything, write nothing");
  app.add_flag("--watch", watch,
               "After the first pass, translate again whatever changes, until Ctrl-C");
  app.add_option("--error-format", errorFormat,
                 "human, or json: one JSON object per diagnostic per line")
      ->check(CLI::IsMember({"human", "json"}))
      ->type_name("FORMAT");
  app.add_option("--color", color, "Colour the diagnostics: auto (on a terminal, not with "
                                   "NO_COLOR), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  app.add_option("-W", warningValues, "error, none, no-CODE or CODE (see below); repeatable")
      ->type_name("VALUE")
      ->allow_extra_args(false);
  app.add_flag("--engine", engine,
               "Translate into SQF that the game engine accepts where the plain translation does not");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const std::string help = app.help();
    vek::writeAll(STDOUT_FILENO, help);
    return 0;
  } catch (const CLI::CallForVersion&) {
    vek::writeAll(STDOUT_FILENO, std::string("vek " VEK_VERSION "\n"));
    return 0;
  } catch (const CLI::ExtrasError& e) {
    throw UsageError{std::string(e.what()) + "; a path that starts with '-' goes after '--'"};
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    while (!what.empty() && what.back() == '\n') what.pop_back();
    throw UsageError{what};
  }

  Settings s;
  s.style.format = errorFormat == "json" ? ErrorFormat::kJson : ErrorFormat::kHuman;
  s.style.color = s.style.format == ErrorFormat::kHuman && colorWanted(color);
  s.options.engine = engine;
  s.watch = watch;
  applyWarningOptions(warningValues, s);

  if (app.count("-o") != 0 && outputFile.empty()) throw UsageError{"-o needs a file name"};
  if (app.count("-d") != 0 && outputFolder.empty()) throw UsageError{"-d needs a folder name"};
  if (paths.empty()) throw UsageError{"no input given"};
  if (!outputFile.empty() && !outputFolder.empty()) throw UsageError{"-o and -d cannot be combined"};
  if (check && (!outputFile.empty() || !outputFolder.empty())) {
    throw UsageError{"--check writes nothing, so it takes neither -o nor -d"};
  }
  const auto stdinCount = std::count(paths.begin(), paths.end(), "-");
  if (stdinCount > 1) throw UsageError{"standard input ('-') can be given only once"};
  if (stdinCount == 1 && watch) throw UsageError{"standard input ('-') cannot be watched"};
  if (stdinCount == 1 && paths.size() > 1 && !check) {
    throw UsageError{"standard input ('-') is translated on its own, not with other inputs"};
  }
  if (stdinCount == 1 && !outputFolder.empty()) {
    throw UsageError{"standard input ('-') has no name to use below -d; use -o FILE"};
  }
  if (!outputFile.empty() && paths.size() > 1) {
    throw UsageError{"-o takes one input file; use -d for several"};
  }
  for (const std::string& p : paths) {
    if (p.empty()) throw UsageError{"an empty path was given"};
  }

  // What each path contributes.
  std::string report;
  int status = 0;
  WatchPlan plan;
  struct Found {
    std::string input;
    std::string folder;  // empty for a named file
    std::string relative;
  };
  std::vector<Found> found;
  bool anyFolder = false;
  for (const std::string& p : paths) {
    if (p == "-") {
      found.push_back({p, "", ""});
      continue;
    }
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) {
      appendFileError(report, s.style, p, reasonOf(errno));
      status = 1;
      if (watch) plan.named.push_back(p);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      found.push_back({p, "", ""});
      plan.named.push_back(p);
      continue;
    }
    anyFolder = true;
    if (!outputFile.empty()) throw UsageError{"-o takes one input file, and " + p + " is a folder; use -d"};
    std::vector<FoundFile> files;
    std::vector<FolderProblem> problems;
    findVekFiles(p, files, problems);
    for (const FolderProblem& problem : problems) {
      appendFileError(report, s.style, problem.path, reasonOf(problem.error));
      status = 1;
    }
    if (files.empty() && problems.empty() && !watch) {
      throw UsageError{p + ": this folder holds no .vek files"};
    }
    for (FoundFile& f : files) found.push_back({std::move(f.path), p, std::move(f.relative)});
    plan.folders.push_back(p);
  }

  if (check) {
    s.destination = Destination::kNowhere;
  } else if (!outputFile.empty()) {
    s.destination = outputFile == "-" ? Destination::kStandardOutput : Destination::kOutputFile;
    s.outputFile = outputFile;
  } else if (!outputFolder.empty()) {
    s.destination = Destination::kOutputFolder;
    s.outputFolder = outputFolder;
  } else if (paths.size() == 1 && !anyFolder) {
    s.destination = Destination::kStandardOutput;
  } else {
    s.destination = Destination::kBeside;
  }

  std::vector<Job> jobs;
  const bool toFiles = s.destination == Destination::kOutputFile ||
                       s.destination == Destination::kOutputFolder ||
                       s.destination == Destination::kBeside;
  {
    std::vector<FileId> inputIds;
    std::map<std::string, std::size_t> byOutput;
    std::set<std::pair<dev_t, ino_t>> seenInputs;
    for (const Found& f : found) {
      Job job{f.input, ""};
      if (toFiles) {
        job.output = f.folder.empty() ? outputForNamed(s, f.input)
                                      : outputForFound(s, f.folder, f.relative);
      }
      const FileId id = f.input == "-" ? FileId{} : fileIdOf(f.input);
      if (id.exists) inputIds.push_back(id);
      if (toFiles) {
        const auto [at, fresh] = byOutput.emplace(normal(job.output), jobs.size());
        if (!fresh) {
          const Job& other = jobs[at->second];
          // The same file named twice, or found through two of the paths given.
          if (id.exists && fileIdOf(other.input) == id) continue;
          throw UsageError{other.input + " and " + f.input + " would both be written to " +
                           job.output};
        }
      } else if (id.exists && !seenInputs.insert({id.device, id.inode}).second) {
        continue;
      }
      jobs.push_back(std::move(job));
    }
    if (toFiles) {
      std::set<std::pair<dev_t, ino_t>> inputs;
      for (const FileId& in : inputIds) inputs.insert({in.device, in.inode});
      for (const Job& job : jobs) {
        const FileId out = fileIdOf(job.output);
        if (out.exists && inputs.count({out.device, out.inode}) != 0) {
          throw UsageError{"the output " + job.output + " is an input; it would be overwritten"};
        }
      }
    }
  }

  endOnSignals(watch);
  if (!report.empty()) showText(report);
  if (s.destination == Destination::kOutputFolder && !watch) {
    if (const int e = makeFolders(s.outputFolder); e != 0) {
      std::string text;
      appendFileError(text, s.style, s.outputFolder, "cannot make this folder: " + reasonOf(e));
      showText(text);
      return 1;
    }
  }
  if (watch) {
    const int watched = watchInputs(s, plan, jobs);
    return std::max(watched, status);
  }
  const PassSummary summary = runJobs(jobs, s);
  if (status == 1 || summary.status == 1) return 1;
  return std::max(status, summary.status);
}

}  // namespace

std::string outputForNamed(const Settings& s, const std::string& path) {
  switch (s.destination) {
    case Destination::kOutputFile:
      return s.outputFile;
    case Destination::kOutputFolder:
      return joinPath(s.outputFolder, outputName(baseName(path)));
    case Destination::kBeside: {
      const std::string base = baseName(path);
      const std::size_t at = path.rfind(base);
      return path.substr(0, at) + outputName(base);
    }
    default:
      return {};
  }
}

std::string outputForFound(const Settings& s, const std::string& folder,
                           const std::string& relative) {
  const std::string base = baseName(relative);
  const std::string mapped = relative.substr(0, relative.size() - base.size()) + outputName(base);
  switch (s.destination) {
    case Destination::kOutputFolder:
      return joinPath(s.outputFolder, mapped);
    case Destination::kBeside:
      return joinPath(folder, mapped);
    default:
      return {};
  }
}

void showText(const std::string& text) {
  const std::string_view piece = text;
  showText(std::span<const std::string_view>(&piece, 1));
}

void showText(std::span<const std::string_view> pieces) {
  try {
    vek::writeAll(STDERR_FILENO, pieces);
  } catch (const vek::WriteError&) {
    // Standard error is gone; the exit status still tells.
  }
}

PassSummary runJobs(const std::vector<Job>& jobs, const Settings& s) {
  PassSummary summary;
  std::vector<std::string_view> report;
  OutputFolders folders;
  std::vector<JobResult> results(jobs.size());
  vek::Options options = s.options;
  // One file alone may be large enough to gain from every processor; many files share them.
  const bool alone = jobs.size() == 1;
  options.threads = alone ? 0 : 1;
  const auto work = [&](std::size_t i) {
    try {
      runJob(jobs[i], s, options, alone, folders, results[i]);
    } catch (const std::bad_alloc&) {
      results[i].text().append("vek: " + jobs[i].input + ": out of memory\n");
      results[i].status = 1;
    } catch (const std::exception& e) {
      results[i].text().append("vek: " + jobs[i].input + ": " + e.what() + "\n");
      results[i].status = 1;
    }
  };
  if (alone) {
    if (!jobs.empty()) work(0);
  } else {
    // Creating a file holds its folder's lock, so the files are handed out one folder after
    // another in turn: threads that write at once then mostly write to different folders.
    std::map<std::string, std::vector<std::size_t>> byFolder;
    for (std::size_t i = 0; i < jobs.size(); ++i) byFolder[parentOf(jobs[i].output)].push_back(i);
    std::vector<const std::vector<std::size_t>*> open;
    for (const auto& [folder, members] : byFolder) open.push_back(&members);
    std::vector<std::size_t> order;
    order.reserve(jobs.size());
    for (std::size_t round = 0; !open.empty(); ++round) {
      for (const std::vector<std::size_t>* members : open) order.push_back((*members)[round]);
      // Folders that are done drop out, so that each round costs only the folders still open.
      std::erase_if(open, [&](const std::vector<std::size_t>* m) { return m->size() <= round + 1; });
    }
    vek::parallelFor(jobs.size(), vek::availableProcessors(),
                     [&](std::size_t k) { work(order[k]); });
  }
  std::string out;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    JobResult& r = results[i];
    for (std::size_t k = 0; k <= r.report.size(); ++k) {
      if (k == r.blocksAt) report.insert(report.end(), r.blockPieces.begin(), r.blockPieces.end());
      if (k < r.report.size() && !r.report[k].empty()) report.push_back(r.report[k]);
    }
    if (r.translated) {
      summary.translated.push_back(jobs[i].input);
    } else {
      summary.failed.push_back(jobs[i].input);
    }
    if (r.status == 1 || (r.status == 2 && summary.status == 0)) summary.status = r.status;
  }
  if (!report.empty()) showText(report);
  for (JobResult& r : results) {
    if (r.output.pieces.empty()) continue;
    try {
      vek::writeAll(STDOUT_FILENO, r.output.pieces);
    } catch (const vek::WriteError& e) {
      showText("vek: cannot write standard output: " + reasonOf(e.error) + "\n");
      summary.status = 1;
    }
    r.output = vek::Result();
  }
  // A single pass ends the process, which takes its memory back at once: freeing the report and
  // the diagnostics one by one would cost a file with a great many warnings more than writing
  // them did. (Kept reachable, so that leak checkers do not count it.)
  if (!s.watch) {
    static std::vector<JobResult>* kept = nullptr;
    delete kept;
    kept = new std::vector<JobResult>(std::move(results));
  }
  return summary;
}

int runCommandLine(int argc, char** argv) {
  // The threads that translate a large file allocate many small blocks at once (the messages of
  // its warnings above all); each time a thread's heap grows, all of them wait for the process's
  // memory map. Growing it in larger steps makes that rare.
  mallopt(M_TOP_PAD, 64 << 20);
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    showText("vek: " + e.what + " (see 'vek --help')\n");
    return kUsage;
  } catch (const vek::WriteError& e) {
    showText("vek: cannot write standard output: " + reasonOf(e.error) + "\n");
    return 1;
  } catch (const std::bad_alloc&) {
    showText("vek: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    showText(std::string("vek: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace vekcli

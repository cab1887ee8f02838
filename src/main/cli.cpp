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
#include <future>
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
// From this size on, a file's warnings are found beside its translation, in the background: the
// size from which the translator uses several threads.
constexpr std::size_t kBackgroundWarningBytes = std::size_t{4} << 20;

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

// How a file's diagnostics are shown, and the bytes their lines quote.
struct Shown {
  const Style* style = nullptr;
  std::string_view path;
  std::string_view source;
  std::string_view explanation;  // of the error, if one is among them
  bool warningsAreErrors = false;
  // The mapping `source` lies in, if it does: a file that shrinks under it reads as zero there.
  const MappedFile* mapped = nullptr;
};

// One diagnostic that a file shows: one of the translation's, or a warning of its text whose
// message is written only as it is shown.
struct ShownDiagnostic {
  const vek::Diagnostic* diagnostic = nullptr;
  const vek::TextWarning* warning = nullptr;
};

// One file's outcome, kept until every file is done so that reports come out in order. Its
// diagnostics are kept as they are, with the bytes they quote: their lines are put together only
// as they are written, a batch at a time, in memory that each batch uses again.
struct JobResult {
  // Shown on standard error in order: the first `shownAt` texts of `report`, the lines of `shown`
  // and `textWarnings` merged in source order, then the rest of `report`.
  std::vector<std::string> report;
  std::size_t shownAt = 0;
  std::vector<const vek::Diagnostic*> shown;  // of `diagnostics`, those shown
  Shown how;
  std::vector<vek::Diagnostic> diagnostics;
  // Of a large file, found beside its translation: those shown, which go before the parser's
  // warnings at the same byte and before the error.
  std::vector<vek::TextWarning> textWarnings;
  bool showsNothing() const { return shown.empty() && textWarnings.empty(); }
  std::string explanation;
  std::string path;      // as shown
  std::string input;     // the path it was read from
  ReadResult in, again;  // what `how.source` lies in
  // The translation of a file whose report is put together from its mapping after it: written
  // once the report is.
  std::optional<vek::Result> deferred;
  std::string& text() {
    if (report.size() <= shownAt) report.emplace_back();
    return report.back();
  }
  vek::Result output;  // its pieces, for standard output
  int status = 0;
  bool translated = false;
  bool changedLate = false;  // the file changed before its lines were all put together
  bool noticed = false;      // and a line said so
  // Whether the file that the report quotes has changed since it was read: its mapping showed
  // zero bytes where it shrank, or its size or time of change is another.
  bool changedSinceRead() const {
    if (how.mapped == nullptr) return false;
    if (how.mapped->changed()) return true;
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) return true;
    return st.st_size != in.size || st.st_mtim.tv_sec != in.modified.tv_sec ||
           st.st_mtim.tv_nsec != in.modified.tv_nsec;
  }
};

// Writes what a pass shows on standard error, in order: texts as they are, and the lines of
// diagnostics put together on several threads, in blocks of a batch that gives every thread a few,
// into strings that the next batch writes over. A file that has changed since it was read by the
// time its lines are put together gets its lines up to there, then a line that says so.
class ReportWriter {
 public:
  explicit ReportWriter(unsigned threads) : threads_(std::max(1u, threads)) {}
  void text(std::string_view t) {
    if (!t.empty()) runs_.push_back({t, nullptr, {}});
  }
  // The lines of the diagnostics that `job` shows.
  void diagnostics(JobResult* job) {
    if (!job->showsNothing()) runs_.push_back({{}, job, {}});
  }
  void write() {
    constexpr std::size_t kBlock = 256;
    const std::size_t perBatch = kBlock * 4 * threads_;
    // The lines to write, one after another: a text is one, a job's diagnostics are its shown
    // ones and its text's warnings merged in source order. Run r's lines begin at `first[r]`.
    std::vector<std::size_t> first(runs_.size() + 1, 0);
    std::size_t lines = 0;  // of diagnostics
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      std::size_t n = 1;
      if (JobResult* job = runs_[r].job; job != nullptr) {
        n = job->shown.size() + job->textWarnings.size();
        lines += n;
        placeShown(runs_[r]);
      }
      first[r + 1] = first[r] + n;
    }
    // A few thousand lines take less time than threads take to start.
    const bool many = lines >= 8192;
    std::vector<std::string> blocks;
    std::vector<std::size_t> ends;   // of each line in its block
    std::vector<JobResult*> owners;  // of each line, or null for a text
    std::vector<std::string_view> pieces;
    std::deque<std::string> notices;
    for (std::size_t from = 0; from < first.back(); from += perBatch) {
      const std::size_t size = std::min(perBatch, first.back() - from);
      const std::size_t count = (size + kBlock - 1) / kBlock;
      if (blocks.size() < count) blocks.resize(count);
      ends.resize(size);
      owners.resize(size);
      vek::parallelFor(count, count > 1 && many ? threads_ : 1, [&](std::size_t b) {
        // Put together in a string of this thread's own, not in place: the strings of the blocks
        // stand side by side, and writing their lengths at once would make the threads fight
        // over the same cache lines.
        std::string out = std::move(blocks[b]);
        out.clear();
        // Room for a block of typical lines at once: a string that grows to this size step by
        // step takes fresh memory at each step.
        out.reserve(kBlock * 512);
        const std::size_t begin = from + b * kBlock, end = std::min(from + size, begin + kBlock);
        // The run that holds each line, and within a job its next shown diagnostic and text
        // warning.
        std::size_t r = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
        std::size_t d = 0, t = 0;
        const auto enter = [&](std::size_t at) {
          const Run& run = runs_[r];
          if (run.job == nullptr) return;
          const std::size_t within = at - first[r];
          d = static_cast<std::size_t>(std::lower_bound(run.shownAt.begin(), run.shownAt.end(), within) - run.shownAt.begin());
          t = within - d;
        };
        enter(begin);
        for (std::size_t k = begin; k < end; ++k) {
          while (k == first[r + 1]) {
            ++r;
            enter(k);
          }
          const Run& run = runs_[r];
          if (run.job == nullptr) {
            out.append(run.text);
          } else if (d < run.shownAt.size() && run.shownAt[d] == k - first[r]) {
            appendLines(out, {run.job->shown[d++], nullptr}, run.job->how);
          } else {
            appendLines(out, {nullptr, &run.job->textWarnings[t++]}, run.job->how);
          }
          ends[k - from] = out.size();
          owners[k - from] = run.job;
        }
        blocks[b] = std::move(out);
      });
      pieces.clear();
      // Mostly no file of the batch has changed since it was read, and its blocks go out whole.
      bool changed = false;
      for (std::size_t k = 0; k < size; ++k) {
        JobResult* job = owners[k];
        if (job != nullptr && (job->changedLate || job->changedSinceRead())) {
          if (!job->changedLate) job->status = 1;
          job->changedLate = changed = true;
        }
        while (k + 1 < size && owners[k + 1] == job) ++k;
      }
      if (!changed) {
        for (std::size_t b = 0; b < count; ++b) {
          if (!blocks[b].empty()) pieces.push_back(blocks[b]);
        }
        if (!pieces.empty()) showText(pieces);
        continue;
      }
      auto add = [&](std::string_view piece) {
        if (piece.empty()) return;
        if (!pieces.empty() && pieces.back().data() + pieces.back().size() == piece.data()) {
          pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + piece.size());
        } else {
          pieces.push_back(piece);
        }
      };
      for (std::size_t k = 0; k < size; ++k) {
        JobResult* job = owners[k];
        if (job != nullptr && job->changedLate) {
          if (!job->noticed) {
            job->noticed = true;
            std::string& notice = notices.emplace_back();
            appendFileError(notice, *job->how.style, job->how.path,
                            "the file changed while its diagnostics were written; they stop here");
            add(notice);
          }
          continue;
        }
        const std::size_t begin = k % kBlock == 0 ? 0 : ends[k - 1];
        add(std::string_view(blocks[k / kBlock].data() + begin, ends[k] - begin));
      }
      if (!pieces.empty()) showText(pieces);
    }
    runs_.clear();
  }

 private:
  struct Run {
    std::string_view text;  // unless `job` is set
    JobResult* job;
    // Where each of the job's shown diagnostics stands among its lines: the text's warnings go
    // before a warning of the parser at the same byte, and all of them before an error.
    std::vector<std::size_t> shownAt;
  };
  static void placeShown(Run& run) {
    const JobResult& job = *run.job;
    const std::vector<vek::TextWarning>& warnings = job.textWarnings;
    run.shownAt.resize(job.shown.size());
    std::size_t before = 0;  // of the text's warnings, those that go before the diagnostic
    for (std::size_t d = 0; d < job.shown.size(); ++d) {
      const vek::Diagnostic& next = *job.shown[d];
      if (next.severity != vek::Severity::kWarning) {
        before = warnings.size();
      } else {
        const auto at = std::upper_bound(
            warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end(), next.offset,
            [](std::size_t offset, const vek::TextWarning& w) { return offset < w.offset; });
        before = static_cast<std::size_t>(at - warnings.begin());
      }
      run.shownAt[d] = d + before;
    }
  }
  static void appendLines(std::string& out, const ShownDiagnostic& shown, const Shown& how) {
    if (shown.warning != nullptr) {
      appendDiagnostic(out, *how.style, how.path, how.source, *shown.warning,
                       how.warningsAreErrors ? vek::Severity::kError : vek::Severity::kWarning);
      return;
    }
    const vek::Diagnostic& d = *shown.diagnostic;
    if (d.severity == vek::Severity::kWarning) {
      appendDiagnostic(out, *how.style, how.path, how.source, d,
                       how.warningsAreErrors ? vek::Severity::kError : vek::Severity::kWarning);
    } else {
      appendDiagnostic(out, *how.style, how.path, how.source, d, vek::Severity::kError);
      appendNotes(out, *how.style, how.path, how.source, d, how.explanation);
    }
  }
  unsigned threads_;
  std::vector<Run> runs_;
};

bool keepWarning(const Settings& s, std::string_view code) {
  if (s.enabledWarnings.count(std::string(code)) != 0) return true;
  const auto codes = vek::warningCodes();
  // A warning this front end does not know of cannot have been turned off by name.
  return std::find(codes.begin(), codes.end(), code) == codes.end() && !s.enabledWarnings.empty();
}

// Which warnings are shown, asked about one warning after another: most warnings of a file with
// many share a code, so the answer for the last code is kept.
class WarningFilter {
 public:
  explicit WarningFilter(const Settings& s) : s_(s) {}
  bool operator()(std::string_view code) {
    // The codes of the text's warnings are views of warningCodes(), which the first test knows.
    if (asked_ && code.data() == last_.data() && code.size() == last_.size()) return kept_;
    if (!asked_ || code != code_) {
      code_ = code;
      kept_ = keepWarning(s_, code);
      asked_ = true;
    }
    last_ = code;
    return kept_;
  }

 private:
  const Settings& s_;
  std::string code_;
  std::string_view last_;  // the code last asked about, as it was given
  bool kept_ = false, asked_ = false;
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

// Writes the translation of `job` to its output file; a failure goes to `text`.
void writeOutput(const Job& job, const Settings& s, OutputFolders& folders, vek::Result& result,
                 JobResult& r, std::string& text) {
  if (result.pieces.empty()) result.pieces.emplace_back(result.output);
  bool first = false;
  const std::string folder = parentOf(job.output);
  if (const int e = folders.make(folder, first); e != 0) {
    if (first) appendFileError(text, s.style, folder, "cannot make this folder: " + reasonOf(e));
    r.status = 1;
    return;
  }
  const WriteResult w =
      replaceFile(job.output, result.pieces, s.destination == Destination::kOutputFile);
  if (w.outcome == WriteOutcome::kFailed) {
    appendFileError(text, s.style, job.output, reasonOf(w.error));
    r.status = 1;
    return;
  }
  r.translated = true;
}

void runJob(const Job& job, const Settings& s, const vek::Options& options, bool large,
            OutputFolders& folders, JobResult& r) {
  r.path = job.input == "-" ? "<stdin>" : job.input;
  const std::string& shownPath = r.path;
  // With warnings, the diagnostics need the file's bytes as they were after its buffer has been
  // translated in place: they come from a mapping of it, which costs nothing until read.
  ReadResult& in = r.in;
  in = readInput(job.input, large, options.warnings);
  r.input = job.input;
  if (in.error != 0) {
    appendFileError(r.text(), s.style, shownPath, reasonOf(in.error));
    r.status = 1;
    return;
  }
  // A regular file is translated in the buffer it was read into; the bytes the diagnostics show
  // are then those mapped, or read again, only when there are some.
  ReadResult& again = r.again;
  bool reread = false;
  const auto original = [&]() -> std::string_view {
    if (in.mapped.mapped()) return in.mapped.view();
    if (!reread) {
      reread = true;
      again = readInput(job.input, large);
    }
    return again.view();
  };
  // A large file's warnings that its text shows are found in its mapping beside the translation,
  // in the background, and kept as they are found: their messages are written only as they are
  // shown, a batch at a time, so that a file with a great many holds none of them meanwhile.
  std::future<std::vector<vek::TextWarning>> textWarnings;
  vek::Options translation = options;
  if (large && options.warnings && options.textWarnings && in.mapped.mapped() &&
      in.mapped.view().size() == in.bytes.size() && in.bytes.size() >= kBackgroundWarningBytes) {
    const unsigned threads = std::max(1u, vek::availableProcessors() / 2);
    textWarnings = std::async(std::launch::async, [bytes = in.mapped.view(), threads] {
      vek::BackgroundWork background;
      return vek::findTextWarnings(bytes, threads);
    });
    translation.textWarnings = false;
  }
  vek::Result result;
  std::string_view source;
  if (in.regular) {
    result = vek::translate(std::move(in.bytes), translation, shownPath, original);
  } else {
    result = vek::translate(in.view(), translation, shownPath);
    source = in.view();
  }
  bool failed = !result.ok;
  r.diagnostics = std::move(result.diagnostics);
  if (textWarnings.valid()) r.textWarnings = textWarnings.get();
  WarningFilter keep(s);
  const auto codes = vek::warningCodes();
  if (!std::all_of(codes.begin(), codes.end(), [&](std::string_view c) { return keepWarning(s, c); })) {
    std::erase_if(r.textWarnings, [&](const vek::TextWarning& w) { return !keep(w.code); });
  }
  if (!r.textWarnings.empty() && s.warningsAreErrors) failed = true;
  for (const vek::Diagnostic& d : r.diagnostics) {
    const bool warning = d.severity == vek::Severity::kWarning;
    const bool kept = !warning || keep(d.code);
    if (warning && kept && s.warningsAreErrors) failed = true;
    if (kept) r.shown.push_back(&d);
  }
  r.shownAt = r.report.size();
  if (!r.showsNothing()) {
    if (in.regular) source = original();
    r.explanation = std::move(result.explanation);
    r.how = {&s.style, shownPath, source, r.explanation, s.warningsAreErrors,
             in.mapped.mapped() ? &in.mapped : nullptr};
  }
  if (in.mapped.changed() || (!r.showsNothing() && r.changedSinceRead())) {
    // The file changed while it was translated: what the diagnostics quote is not its text.
    r.report.clear();
    r.shown.clear();
    r.textWarnings.clear();
    r.shownAt = 0;
    appendFileError(r.text(), s.style, shownPath, "the file changed while it was translated");
    r.status = 1;
    return;
  }
  if (failed) {
    r.status = 2;
    return;
  }
  if (r.showsNothing()) {
    in = ReadResult();
    again = ReadResult();
  }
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
  if (r.how.mapped != nullptr && !r.showsNothing()) {
    // Its report quotes the file, which may yet change while the report is written: the
    // translation is written once the report is, unless the file changed.
    r.deferred = std::move(result);
    return;
  }
  writeOutput(job, s, folders, result, r, r.text());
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
  ReportWriter report(vek::availableProcessors());
  for (JobResult& r : results) {
    for (std::size_t k = 0; k <= r.report.size(); ++k) {
      if (k == r.shownAt) report.diagnostics(&r);
      if (k < r.report.size()) report.text(r.report[k]);
    }
  }
  report.write();
  // The translations held back until their reports were written, of files that did not change.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    JobResult& r = results[i];
    if (!r.deferred || r.changedLate) continue;
    std::string text;
    writeOutput(jobs[i], s, folders, *r.deferred, r, text);
    r.deferred.reset();
    if (!text.empty()) showText(text);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobResult& r = results[i];
    if (r.translated && !r.changedLate) {
      summary.translated.push_back(jobs[i].input);
    } else {
      summary.failed.push_back(jobs[i].input);
    }
    if (r.status == 1 || (r.status == 2 && summary.status == 0)) summary.status = r.status;
  }
  for (JobResult& r : results) {
    if (r.output.pieces.empty() || r.changedLate) continue;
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
    const int status = run(argc, argv);
    // A signal that came while the last files were written ends the process with its own status
    // (their writes were refused, which would otherwise read as a failure): the thread that took
    // it is about to end the process.
    while (endingOnSignal()) pause();
    return status;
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

// The command line: `vek [OPTIONS] PATH...` translates files and folders, checks them, or keeps
// watching them. The run without arguments is not handled here.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "translate.hpp"

namespace vekcli {

// Where translations go.
enum class Destination {
  kNowhere,         // --check
  kStandardOutput,  // one input, no -o or -d
  kOutputFile,      // -o FILE
  kOutputFolder,    // -d DIR, mirroring each input's path below the folder it was found in
  kBeside,          // NAME.sqf next to NAME.vek
};

struct Settings {
  vek::Options options;
  Style style;
  Destination destination = Destination::kBeside;
  std::string outputFile;    // -o
  std::string outputFolder;  // -d
  bool warningsAreErrors = false;
  std::set<std::string> enabledWarnings;
  bool watch = false;
};

// One translation to do: the input ("-" for standard input) and where its result goes (empty for
// standard output or for nowhere).
struct Job {
  std::string input;
  std::string output;
};

// The output path of a file named on the command line, and of one found in a folder.
std::string outputForNamed(const Settings& s, const std::string& path);
std::string outputForFound(const Settings& s, const std::string& folder,
                           const std::string& relative);

struct PassSummary {
  std::vector<std::string> translated;  // inputs
  std::vector<std::string> failed;      // inputs
  int status = 0;                       // 0, 1 (a file could not be read or written) or 2
};

// Translates every job, the files in parallel, writes what succeeded and shows on standard error
// what each job reported, in the order of the jobs.
PassSummary runJobs(const std::vector<Job>& jobs, const Settings& s);

// Shows a line on standard error.
void showText(const std::string& text);
void showText(std::span<const std::string_view> pieces);

// The exit status of a run with arguments.
int runCommandLine(int argc, char** argv);

}  // namespace vekcli

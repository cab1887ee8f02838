// Watching inputs with inotify: after the first pass, every change to an input (written, created,
// deleted, renamed into place, a folder added) is translated again, one pass per burst of changes.
#pragma once

#include <string>
#include <vector>

#include "cli.hpp"

namespace vekcli {

struct WatchPlan {
  std::vector<std::string> folders;  // as given on the command line
  std::vector<std::string> named;    // files named on the command line
};

// Runs the first pass over `jobs`, then watches until a signal ends the process. Returns only when
// watching cannot start or nothing is left to watch.
int watchInputs(const Settings& s, const WatchPlan& plan, const std::vector<Job>& jobs);

// The line that tells what a pass did.
std::string passLine(const PassSummary& summary, const std::vector<std::string>& removed);

}  // namespace vekcli

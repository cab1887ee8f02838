/*
 * Turns inotify events into sets of changed inputs and works those off one burst at a time. An
 * event by itself translates nothing: it only marks a path as pending and keeps the maps of
 * watched folders current. The pass then looks at the disk, so what counts is the state a file
 * ended in, not the events that led there. Files found in folders are keyed by the index of their
 * root and their path below it, files named on the command line by their index in the plan.
 * Everything runs on one thread, so the shared sets need no lock.
 */
#include "watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "files.hpp"

namespace vekcli {
namespace {

// Editors save in bursts (write a temporary file, rename it, touch the folder): changes that come
// within this many milliseconds of each other make one pass.
constexpr int kQuietMs = 40;
// A steady stream of changes still gets a pass this often.
constexpr int kMaxBurstMs = 400;
// Names listed per kind in the line a pass prints; the rest are counted.
constexpr std::size_t kNamesShown = 4;

// A written file counts once its writer closes it, not at each write. IN_ONLYDIR makes adding a
// watch fail for anything but a folder, which covers a path replaced between its check and its
// watch.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty `relative` stands for the root itself, so names directly below it get no leading
// separator and match the keys built elsewhere.
std::string join(const std::string& relative, std::string_view name) {
  return relative.empty() ? std::string(name) : joinPath(relative, name);
}

// Six names a to f after "translated" give "translated a, b, c, d and 2 more". An empty list adds
// nothing, not even the separator.
void appendNames(std::string& line, const char* what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!line.empty()) line.append("; ");
  line.append(what).append(" ");
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) line.append(", ");
    line.append(names[i]);
  }
  if (names.size() > kNamesShown) {
    line.append(" and ").append(std::to_string(names.size() - kNamesShown)).append(" more");
  }
}

// Holds the watches and what waits for the next pass. `folders_` and `byFolder_` are two
// directions of one relation, so code that changes one must change the other.
class Watcher {
 public:
  Watcher(int fd, const Settings& s, const WatchPlan& plan) : fd_(fd), s_(s), plan_(plan) {}

  void watchEverything() {
    for (std::size_t root = 0; root < plan_.folders.size(); ++root) {
      // A fresh set for each root: a folder reachable from two roots is then recorded under both,
      // while within one root it is entered once.
      std::set<std::pair<dev_t, ino_t>> seen;
      watchTree(static_cast<int>(root), plan_.folders[root], "", seen, nullptr);
    }
    for (std::size_t n = 0; n < plan_.named.size(); ++n) {
      const std::string parent = parentOf(plan_.named[n]);
      // The kernel returns the same descriptor for a folder that is already watched, so one
      // descriptor can stand in both `named_` and `folders_`. That is why a watch is removed only
      // when neither needs it.
      const int wd = inotify_add_watch(fd_, parent.c_str(), kMask);
      if (wd < 0) {
        std::string text;
        appendFileError(text, s_.style, parent, "cannot watch this folder: " + std::string(std::strerror(errno)));
        showText(text);
        continue;
      }
      named_[wd].push_back(n);
    }
  }

  void remember() {
    // The files found in folders, so that a deletion later can remove their outputs.
    for (std::size_t root = 0; root < plan_.folders.size(); ++root) {
      std::vector<FoundFile> found;
      std::vector<FolderProblem> problems;
      findVekFiles(plan_.folders[root], found, problems);
      for (FoundFile& f : found) known_.insert({static_cast<int>(root), std::move(f.relative)});
    }
  }

  bool watchingAnything() const { return !folders_.empty() || !named_.empty(); }

  std::string what() const {
    const auto count = [](std::size_t n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string line = "watching ";
    if (!plan_.folders.empty()) line.append(count(plan_.folders.size(), "folder", "folders"));
    if (!plan_.folders.empty() && !plan_.named.empty()) line.append(" and ");
    if (!plan_.named.empty()) line.append(count(plan_.named.size(), "file", "files"));
    line.append(" (Ctrl-C ends)");
    return line;
  }

  // Reads every event waiting; false when nothing was waiting.
  bool readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
      // waiting.
      if (got <= 0) return any;
      any = true;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // `len` counts the zero bytes that pad the name, so the view is built from the pointer and
        // stops at the first zero. Events about the watched folder itself carry no name.
        handle(*e, e->len != 0 ? std::string_view(e->name) : std::string_view());
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // Works off the pending sets and empties them. A file that is there becomes a job; one that is
  // gone loses its output, but only if it was known before.
  void pass() {
    if (rescan_) {
      rescan_ = false;
      // After lost events the maps can't be relied on, so folder watches are dropped and built
      // anew. Known files are all made pending too, since a deletion among the lost events would
      // otherwise go unnoticed.
      for (auto& [wd, roles] : folders_) {
        if (named_.count(wd) == 0) inotify_rm_watch(fd_, wd);
      }
      folders_.clear();
      byFolder_.clear();
      for (const auto& item : known_) pending_.insert(item);
      for (std::size_t root = 0; root < plan_.folders.size(); ++root) {
        std::set<std::pair<dev_t, ino_t>> seen;
        watchTree(static_cast<int>(root), plan_.folders[root], "", seen, &pending_);
      }
      for (std::size_t n = 0; n < plan_.named.size(); ++n) pendingNamed_.insert(n);
    }
    std::vector<Job> jobs;
    std::vector<std::string> removed;
    const bool writes = s_.destination != Destination::kNowhere &&
                        s_.destination != Destination::kStandardOutput;
    for (const auto& [root, relative] : pending_) {
      const std::string& folder = plan_.folders[static_cast<std::size_t>(root)];
      const std::string path = joinPath(folder, relative);
      if (takenFromFolder(folder, path)) {
        known_.insert({root, relative});
        jobs.push_back({path, writes ? outputForFound(s_, folder, relative) : std::string()});
      } else if (known_.erase({root, relative}) != 0 && writes) {
        // The input left: so does its output, which no input now explains.
        const std::string output = outputForFound(s_, folder, relative);
        // With lstat a link standing at the output path is not followed and not removed; only a
        // regular file is.
        struct stat st {};
        if (lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(output.c_str()) == 0) {
          removed.push_back(output);
        }
      }
    }
    for (const std::size_t n : pendingNamed_) {
      const std::string& path = plan_.named[n];
      struct stat st {};
      // Here links are followed. A named file that is missing makes no job, and its earlier output
      // stays.
      if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        jobs.push_back({path, writes ? outputForNamed(s_, path) : std::string()});
      }
    }
    pending_.clear();
    pendingNamed_.clear();
    if (jobs.empty() && removed.empty()) return;
    const PassSummary summary = runJobs(jobs, s_);
    std::string text;
    appendStatus(text, s_.style, passLine(summary, removed));
    showText(text);
  }

 private:
  // One descriptor can have several roles, as when one root lies inside another: each role gives
  // the same folder a different relative path.
  struct Role {
    int root;
    std::string relative;  // of the folder below its root
    std::string path;      // the folder
  };

  // Watches `path` and every folder below it (not through links); with `files`, also records the
  // Vek files found there for the next pass.
  void watchTree(int root, const std::string& path, const std::string& relative,
                 std::set<std::pair<dev_t, ino_t>>& seen,
                 std::set<std::pair<int, std::string>>* files) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (relative.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A root named through a link is followed: the user chose it.
      } else {
        return;
      }
    }
    // Device and inode identify a folder whatever path led to it, which keeps a folder mounted
    // below itself from recursing without end.
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    // The watch is added before the folder is listed. An entry created in between shows up in the
    // listing, as an event or as both, and the sets merge duplicates; the other order could miss
    // it.
    const int wd = inotify_add_watch(fd_, path.c_str(), relative.empty() ? (kMask & ~IN_DONT_FOLLOW) : kMask);
    if (wd < 0) {
      std::string text;
      appendFileError(text, s_.style, path, "cannot watch this folder: " + std::string(std::strerror(errno)));
      showText(text);
      return;
    }
    folders_[wd].push_back({root, relative, path});
    byFolder_[{root, relative}] = wd;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    // Entries are collected and the folder closed before descending, so that a deep tree doesn't
    // hold one open descriptor per level.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems don't give the type in the listing, so it is asked for separately,
      // without following links.
      if (e->d_type == DT_UNKNOWN) {
        struct stat est {};
        isDir = fstatat(dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
      }
      entries.emplace_back(std::string(name), isDir);
    }
    closedir(dir);
    for (const auto& [name, isDir] : entries) {
      if (isDir) {
        watchTree(root, joinPath(path, name), join(relative, name), seen, files);
      } else if (files != nullptr && endsWith(name, ".vek")) {
        files->insert({root, join(relative, name)});
      }
    }
  }

  // Stops watching the folder `relative` of `root` and every folder below it, and marks the files
  // seen there for the next pass, which finds them gone. Folders and files below one place sort
  // next to each other, so this costs what it removes.
  void forgetTree(int root, const std::string& relative) {
    // The slash keeps "ab/x" out when "a" is forgotten. The folder itself is looked up on its own,
    // because a name such as "a-b" sorts between "a" and "a/".
    const std::string inside = relative + "/";
    const auto startsInside = [&](const std::pair<int, std::string>& key) {
      return key.first == root && key.second.compare(0, inside.size(), inside) == 0;
    };
    // Copied out first, since erasing from the map while walking it would invalidate the iterator.
    std::vector<std::pair<std::pair<int, std::string>, int>> gone;
    if (const auto it = byFolder_.find({root, relative}); it != byFolder_.end()) gone.push_back(*it);
    for (auto it = byFolder_.lower_bound({root, inside}); it != byFolder_.end() && startsInside(it->first); ++it) {
      gone.push_back(*it);
    }
    for (const auto& entry : gone) {
      const std::pair<int, std::string>& key = entry.first;
      const int wd = entry.second;
      byFolder_.erase(key);
      const auto it = folders_.find(wd);
      if (it == folders_.end()) continue;
      std::erase_if(it->second, [&](const Role& r) { return r.root == key.first && r.relative == key.second; });
      if (it->second.empty()) {
        // The same folder may also hold files named on the command line.
        if (named_.count(wd) == 0) inotify_rm_watch(fd_, wd);
        folders_.erase(it);
      }
    }
    for (auto it = known_.lower_bound({root, inside}); it != known_.end() && startsInside(*it); ++it) {
      pending_.insert(*it);
    }
  }

  void handle(const inotify_event& e, std::string_view name) {
    // The kernel dropped events, and nothing tells which, so the next pass scans everything again.
    if (e.mask & IN_Q_OVERFLOW) {
      rescan_ = true;
      return;
    }
    if (e.mask & IN_IGNORED) {
      if (const auto it = folders_.find(e.wd); it != folders_.end()) {
        for (const Role& r : it->second) {
          const auto at = byFolder_.find({r.root, r.relative});
          // A folder deleted and created again may already have a new watch under the same key;
          // only an entry that still points to the ended watch is erased.
          if (at != byFolder_.end() && at->second == e.wd) byFolder_.erase(at);
        }
        folders_.erase(it);
      }
      named_.erase(e.wd);
      return;
    }
    if (name.empty()) return;
    if (const auto it = folders_.find(e.wd); it != folders_.end()) {
      // A copy, because watchTree can add to this vector and forgetTree can erase it during the
      // loop.
      const std::vector<Role> roles = it->second;
      for (const Role& r : roles) {
        const std::string relative = join(r.relative, name);
        if (e.mask & IN_ISDIR) {
          if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
            std::set<std::pair<dev_t, ino_t>> seen;
            // Files may have arrived in the new folder before its watch existed, so those found
            // now are made pending as well.
            watchTree(r.root, joinPath(r.path, name), relative, seen, &pending_);
          } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
            forgetTree(r.root, relative);
          }
        } else if (endsWith(name, ".vek")) {
          pending_.insert({r.root, relative});
        }
      }
    }
    if (const auto it = named_.find(e.wd); it != named_.end()) {
      for (const std::size_t n : it->second) {
        if (baseName(plan_.named[n]) == name) pendingNamed_.insert(n);
      }
    }
  }

  int fd_;
  const Settings& s_;
  const WatchPlan& plan_;
  std::map<int, std::vector<Role>> folders_;
  std::map<std::pair<int, std::string>, int> byFolder_;  // (root, folder below it) to its watch
  std::map<int, std::vector<std::size_t>> named_;  // the parent folders of named files
  std::set<std::pair<int, std::string>> known_;    // (root, path below it) of files seen
  std::set<std::pair<int, std::string>> pending_;
  std::set<std::size_t> pendingNamed_;
  bool rescan_ = false;
};

// From 1.9 s to 2.1 s the seconds give 1000 and the nanoseconds -800, so 200 ms. The monotonic
// clock is unaffected by changes of the system time.
int elapsedMs(const timespec& since) {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000);
}

}  // namespace

std::string passLine(const PassSummary& summary, const std::vector<std::string>& removed) {
  std::string line;
  appendNames(line, "translated", summary.translated);
  appendNames(line, "failed", summary.failed);
  appendNames(line, "removed", removed);
  if (line.empty()) line = "nothing to translate";
  return line;
}

int watchInputs(const Settings& s, const WatchPlan& plan, const std::vector<Job>& jobs) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    showText("vek: cannot watch: " + std::string(std::strerror(errno)) + "\n");
    return 1;
  }
  Watcher watcher(fd, s, plan);
  // Watching starts before the first pass, so that nothing changed meanwhile is missed.
  watcher.watchEverything();
  watcher.remember();
  if (!watcher.watchingAnything()) {
    close(fd);
    return 1;
  }
  const PassSummary first = runJobs(jobs, s);
  std::string text;
  appendStatus(text, s.style, passLine(first, {}));
  appendStatus(text, s.style, watcher.what());
  showText(text);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      showText("vek: cannot watch: " + std::string(std::strerror(errno)) + "\n");
      return 1;
    }
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Each wait ends after a quiet spell, so changes 30 ms apart keep extending the burst until
    // 400 ms have passed. Events still queued then wake the outer poll at once.
    while (watcher.readEvents() && elapsedMs(start) < kMaxBurstMs) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, kQuietMs) <= 0) break;
    }
    watcher.pass();
  }
}

}  // namespace vekcli

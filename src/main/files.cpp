#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "input.hpp"
#include "output.hpp"

namespace vekcli {
namespace {

// Below a few MiB, reading with several threads costs more than it saves.
constexpr std::size_t kParallelReadBytes = std::size_t{4} << 20;
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
// How much of an output's name its temporary file keeps: a name may have up to 255 bytes, and the
// temporary adds a dot before it and seven bytes after it.
constexpr std::size_t kTemporaryNameBytes = 200;

// Held shared while a temporary file exists, and exclusively by the ending thread, which thereby
// waits until every replacement has been renamed into place or removed.
std::shared_mutex gWriting;
std::atomic<bool> gEnding{false};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string realPath(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string s(r);
  free(r);
  return s;
}

bool within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

int closeChecked(int fd) {
  // EINTR leaves the descriptor closed all the same, with nothing lost.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

std::size_t totalSize(Pieces pieces) {
  std::size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  return n;
}

// True when the regular file `path` holds exactly `pieces`; `mode` receives its permissions. Read
// and compared a block at a time, so a large output costs no second copy.
bool holdsExactly(const std::string& path, Pieces pieces, mode_t& mode, bool& exists) {
  exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  exists = true;
  mode = st.st_mode & 07777;
  const std::size_t size = totalSize(pieces);
  if (static_cast<std::size_t>(st.st_size) != size) {
    close(fd);
    return false;
  }
  std::string block(std::min<std::size_t>(size + 1, std::size_t{1} << 20), '\0');
  std::size_t piece = 0, within = 0, have = 0;
  bool same = true;
  while (same) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have > size) {
      same = false;
      break;
    }
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const std::string_view p = pieces[piece].substr(within);
      const std::size_t n = std::min(p.size(), rest.size());
      if (p.substr(0, n) != rest.substr(0, n)) {
        same = false;
        break;
      }
      rest.remove_prefix(n);
      within += n;
      if (within == pieces[piece].size()) {
        ++piece;
        within = 0;
      }
    }
  }
  close(fd);
  return same && have == size;
}

mode_t newFileMode() {
  // The umask can only be read by setting it; this runs once, before any thread starts.
  static const mode_t mode = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}
const mode_t gNewFileModeAtStart = newFileMode();

}  // namespace

ReadResult readInput(const std::string& path, bool large, bool map) {
  ReadResult r;
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!standardInput) close(fd);
      r.error = EISDIR;
      return r;
    }
    r.regular = S_ISREG(st.st_mode) && !standardInput;
    r.size = st.st_size;
    r.modified = st.st_mtim;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      // Room for the end of the file to be seen in the same read, without growing.
      r.bytes.reserveFilled(size + 1);
      // Fresh memory is touched by the threads that read into it, not first by clearing it.
      if (large && size >= kParallelReadBytes && lseek(fd, 0, SEEK_CUR) == 0 &&
          vek::readInParallel(fd, r.bytes.data(), size) &&
          lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size)) {
        r.bytes.resize(size);  // the loop below only looks for bytes added since
      }
    }
  }
  r.error = vek::readToEnd(fd, r.bytes);
  // A small file is cheaper to read again, when its diagnostics need it, than to map.
  if (map && r.regular && r.error == 0 && r.bytes.size() >= kMappedBytes) {
    r.mapped = MappedFile(fd, r.bytes.size());
  }
  if (!standardInput) close(fd);
  return r;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string s(folder);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  return keep == 0 ? "/" : path.substr(0, keep);
}

std::string baseName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::string outputName(std::string_view inputName) {
  if (endsWith(inputName, ".vek") && inputName.size() > 4) {
    return std::string(inputName.substr(0, inputName.size() - 4)).append(".sqf");
  }
  return std::string(inputName).append(".sqf");
}

void findVekFiles(const std::string& folder, std::vector<FoundFile>& found,
                  std::vector<FolderProblem>& problems) {
  const std::string root = realPath(folder);
  std::set<std::pair<dev_t, ino_t>> seen;
  const std::size_t first = found.size();
  // Folders still to read: the path to open and the path below `folder`.
  std::vector<std::pair<std::string, std::string>> pending{{folder, ""}};
  while (!pending.empty()) {
    auto [path, relative] = std::move(pending.back());
    pending.pop_back();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      problems.push_back({path, errno});
      continue;
    }
    struct stat self {};
    if (fstat(dirfd(dir), &self) == 0 && !seen.insert({self.st_dev, self.st_ino}).second) {
      closedir(dir);  // reached twice, as through a mount of a folder inside itself
      continue;
    }
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) problems.push_back({path, errno});
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                                 : S_ISLNK(st.st_mode) ? DT_LNK
                                                                       : DT_UNKNOWN;
      }
      const std::string child = joinPath(path, name);
      const std::string childRelative = relative.empty() ? std::string(name) : joinPath(relative, name);
      if (type == DT_DIR) {
        pending.emplace_back(child, childRelative);
      } else if (endsWith(name, ".vek")) {
        if (type == DT_REG) {
          found.push_back({child, childRelative});
        } else if (type == DT_LNK) {
          struct stat st {};
          if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) &&
              !root.empty() && within(realPath(child), root)) {
            found.push_back({child, childRelative});
          }
        }
      }
    }
    closedir(dir);
  }
  std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
}

bool takenFromFolder(const std::string& folder, const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string root = realPath(folder);
  return !root.empty() && within(realPath(path), root);
}

int makeFolders(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = parentOf(folder);
  if (parent != folder && parent != "." && parent != "/") {
    if (const int e = makeFolders(parent); e != 0) return e;
  }
  if (mkdir(folder.c_str(), 0777) != 0) {
    const int e = errno;
    if (e == EEXIST && stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return e;
  }
  return 0;
}

namespace {

// Writes a new file whole and only then gives it its name, in one step: an unnamed file in the
// folder, linked in place when complete. Costs the folder one change, as creating the file would,
// and leaves nothing behind on any failure. -1 when the system has no unnamed files (the caller
// then goes the usual way), 0 when done, or the errno value.
int createWhole(const std::string& path, Pieces bytes) {
  const int fd = open(parentOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : errno;
  int error = 0;
  try {
    vek::writeAll(fd, bytes);
  } catch (const vek::WriteError& e) {
    error = e.error;
  }
  if (error == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // EEXIST: made meanwhile by someone else, then it is replaced the usual way; ENOENT: no
      // /proc to name the unnamed file by.
      error = errno == EEXIST || errno == ENOENT ? -1 : errno;
    }
  }
  if (const int e = closeChecked(fd); error == 0 && e != 0) {
    unlink(path.c_str());  // linked, but the data did not all arrive
    error = e;
  }
  return error;
}

// Writes into a file that is not a regular one. A pipe without a reader fails at once instead of
// waiting for one.
WriteResult writeInto(const std::string& path, Pieces bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {WriteOutcome::kFailed, errno};
  int error = 0;
  try {
    vek::writeAll(fd, bytes);
  } catch (const vek::WriteError& e) {
    error = e.error;
  }
  if (const int e = closeChecked(fd); error == 0) error = e;
  if (error != 0) return {WriteOutcome::kFailed, error};
  return {WriteOutcome::kWritten, 0};
}

}  // namespace

WriteResult replaceFile(const std::string& path, Pieces bytes, bool followLink) {
  std::shared_lock<std::shared_mutex> lock(gWriting);
  if (gEnding.load()) return {WriteOutcome::kFailed, EINTR};
  mode_t mode = gNewFileModeAtStart;
  bool exists = false;
  if (holdsExactly(path, bytes, mode, exists)) return {WriteOutcome::kUnchanged, 0};
  if (!exists) {
    struct stat st {};
    if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // A terminal, /dev/null or a pipe: written into, never replaced by a file.
      if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return writeInto(path, bytes);
      return {WriteOutcome::kFailed, S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP};
    }
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      const int e = createWhole(path, bytes);
      if (e == 0) return {WriteOutcome::kWritten, 0};
      if (e > 0) return {WriteOutcome::kFailed, e};
    }
  }
  std::string temporary = joinPath(parentOf(path), ".");
  // Cut so that the name stays within the system's limit whatever the output's length.
  temporary.append(baseName(path).substr(0, kTemporaryNameBytes)).append(".XXXXXX");
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return {WriteOutcome::kFailed, errno};
  int error = 0;
  if (fchmod(fd, mode) != 0) error = errno;
  if (error == 0) {
    try {
      vek::writeAll(fd, bytes);
    } catch (const vek::WriteError& e) {
      error = e.error;
    }
  }
  if (const int e = closeChecked(fd); error == 0) error = e;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return {WriteOutcome::kFailed, error};
  }
  return {WriteOutcome::kWritten, 0};
}

WriteResult replaceFile(const std::string& path, std::string_view bytes, bool followLink) {
  return replaceFile(path, Pieces(&bytes, 1), followLink);
}

void endWhenNothingIsHalfWritten(int status) {
  gEnding.store(true);
  gWriting.lock();
  _exit(status);
}

bool endingOnSignal() { return gEnding.load(); }

FileId fileIdOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

}  // namespace vekcli

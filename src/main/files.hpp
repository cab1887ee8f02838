// Files for the command line: reading inputs, finding the Vek files of a folder, and replacing an
// output whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "mapped.hpp"

namespace vekcli {

// The whole contents of a file (or of standard input for "-"), or the errno value of the failure.
struct ReadResult {
  vek::Buffer bytes;
  int error = 0;
  bool regular = false;  // a regular file, which can be read again
  MappedFile mapped;     // when asked for: the same file mapped, as it was read
  // A regular file's size and time of change as it was opened, to tell later whether it changed.
  off_t size = 0;
  timespec modified{};
  std::string_view view() const { return bytes.view(); }
};
// `large` allows reading a big regular file with several threads at once; `map` also maps a
// regular file of a MiB or more, so that its bytes stay at hand after the buffer has changed.
ReadResult readInput(const std::string& path, bool large, bool map = false);

// A file that a folder contributes: `path` opens it, `relative` is its path below the folder.
struct FoundFile {
  std::string path;
  std::string relative;
};
struct FolderProblem {
  std::string path;
  int error;
};
// Every regular `*.vek` file below `folder`, sorted by path. Symbolic links to folders are not
// followed, so a link cycle cannot loop; a link to a file counts only when the file lies inside the
// folder itself.
void findVekFiles(const std::string& folder, std::vector<FoundFile>& found,
                  std::vector<FolderProblem>& problems);

// Whether a folder walk takes `path`, found below `folder`: a regular file, or a link to one that
// lies inside the folder.
bool takenFromFolder(const std::string& folder, const std::string& path);

// `folder` joined with `name`, without a doubled slash.
std::string joinPath(std::string_view folder, std::string_view name);
// The folder part of a path ("." for a bare name) and the last part.
std::string parentOf(const std::string& path);
std::string baseName(const std::string& path);
// NAME.vek becomes NAME.sqf; any other name gets ".sqf" added, so that it never names its input.
std::string outputName(std::string_view inputName);

// Makes `folder` and every missing folder above it. 0 or the errno value of the failure.
int makeFolders(const std::string& folder);

enum class WriteOutcome { kWritten, kUnchanged, kFailed };
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::kFailed;
  int error = 0;
};
// Replaces `path` with `bytes`: written to a temporary file in the same folder, then renamed over
// it, so that the old file stays until the new one is complete. A file that already holds exactly
// these bytes is left alone, time stamp and all. A character device or a pipe at `path`, such as
// /dev/null, is written into instead; behind a link there only with `followLink` (a path the user
// named), else the link is replaced like a file. Any other kind of file is refused.
using Pieces = std::span<const std::string_view>;
WriteResult replaceFile(const std::string& path, Pieces bytes, bool followLink = false);
WriteResult replaceFile(const std::string& path, std::string_view bytes, bool followLink = false);

// Ends the process with `status` once no output is half written; further replacements are refused.
// Called from the thread that receives the ending signals.
[[noreturn]] void endWhenNothingIsHalfWritten(int status);
// Whether that has begun: the process then ends with the status given there, whatever its own
// work would have returned.
bool endingOnSignal();

// The identity of a file, to tell whether two paths name the same one.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool exists = false;
  bool operator==(const FileId& o) const {
    return exists && o.exists && device == o.device && inode == o.inode;
  }
};
FileId fileIdOf(const std::string& path);

}  // namespace vekcli

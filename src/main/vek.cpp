// vek: with no arguments, translates the Vek program in in/simple.vek to SQF; with arguments, it is
// the command line of cli.hpp.
//
// Standard output receives the source with its comments stripped, then the translation. Bad input
// ends the run with "panic: " and the reason on standard error, then the line and column it happened
// at, and exit status 2; the translation is then never written. A failure to write standard output is reported too, with status 1: a
// translation that did not arrive is not a success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "cli.hpp"
#include "diagnostics.hpp"
#include "input.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "parser.hpp"
#include "server.hpp"
#include "tokenizer.hpp"

namespace {

constexpr const char* kSourcePath = "in/simple.vek";
// Below a few MiB, starting threads costs more than they save.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

// The whole file, or nothing: a file that cannot be read translates as empty input. `error` keeps
// the reason for the diagnostics.
struct Source {
  vek::Buffer code;
  int error = 0;
  // For a large file, the comment states of its stretches, found as it was read.
  std::optional<vek::CommentEnds> ends;
};

// Room past the end of the source, so that the tokenizer can pad it without growing the buffer.
constexpr std::size_t kReadSlack = 4096;

// `again` is the read after a failure, which only a regular file can answer: a pipe or a terminal
// would wait for new input forever (or hand over different bytes), so they are refused at once.
Source readSource(const char* path, bool again = false) {
  Source s;
  int fd = open(path, O_RDONLY | O_CLOEXEC | (again ? O_NONBLOCK : 0));
  if (fd < 0) {
    s.error = errno;
    return s;
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (again && !regular) {
    close(fd);
    s.error = EINVAL;
    return s;
  }
  if (regular && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    s.code.reserveFilled(size + kReadSlack);
    // The read below then only looks for bytes added since.
    if (!again && size >= kParallelBytes) {
      // Only a source cut in pieces on several threads asks where comments stand.
      static_assert(vek::CommentEnds::kStride == vek::kReadStretch);
      std::function<void(std::size_t, std::size_t)> note;
      if (vek::availableProcessors() > 1) {
        vek::CommentEnds& ends = s.ends.emplace(size);
        note = [&ends, bytes = s.code.data()](std::size_t at, std::size_t n) { ends.note(bytes, at, n); };
      }
      if (vek::readInParallel(fd, s.code.data(), size, note) &&
          lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size)) {
        s.code.resize(size);
      } else {
        s.ends.reset();
      }
    }
  }
  s.error = vek::readToEnd(fd, s.code);
  close(fd);
  return s;
}

void report(std::string_view a, std::string_view b) {
  try {
    vek::writeAll(STDERR_FILENO, a, b);
  } catch (const vek::WriteError&) {
    // Standard error is gone too; the exit status still tells.
  }
}

// Ends the run for bad input: the "panic: " line first, so that it stands even if explaining the
// failure runs out of memory, then where in the file it happened.
int panic(const vek::Failure& failure, const vek::TokenList& token, const Source& source) {
  std::string line = "panic: ";
  line.append(failure.message).append("\n");
  report(line, {});
  try {
    // The tokenizer worked on the source in place, so the bytes are read again: failures are
    // rare, and the success path keeps no copy.
    Source again;
    std::string directory;
    std::string reason;
    vek::SourceFile file;
    file.path = kSourcePath;
    if (source.error != 0) {
      file.unreadable = true;
      reason = std::strerror(source.error);
      file.reason = reason;
      if (char* cwd = getcwd(nullptr, 0)) {
        directory = cwd;
        free(cwd);
      } else {
        directory = "an unknown directory";
      }
      file.directory = directory;
    } else {
      again = readSource(kSourcePath, true);
      if (again.error == 0) file.again = again.code.view();
    }
    const std::string text = vek::explainFailure(failure, token, file);
    report(text, {});
  } catch (...) {
    // The panic line and the exit status already tell what matters.
  }
  return 2;
}

// Storage for an object that is never destroyed. The token list and the translation of the run
// without arguments stay until the process ends, which gives their memory back all at once:
// unmapping each buffer first costs a system call and a flush apiece, and more for a huge page
// that two of them share.
template <typename T>
class Kept {
 public:
  template <typename... Args>
  T& emplace(Args&&... args) {
    return *new (storage_) T(std::forward<Args>(args)...);
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The run without arguments.
int fixedRun() {
  try {
    Source source = readSource(kSourcePath);
    // Bytes added to the file since it was measured leave the states noted about another size.
    const vek::CommentEnds* ends = source.ends ? &*source.ends : nullptr;
    static Kept<vek::TokenList> keptTokens;
    vek::TokenList& token = keptTokens.emplace(vek::Tokenize(std::move(source.code), ends));
    try {
      const unsigned threads = token.textSize() >= kParallelBytes ? vek::availableProcessors() : 1;
      static Kept<vek::Translation> keptOut;
      const vek::Translation& out = keptOut.emplace(vek::translateSplit(token, threads, 4 * threads));
      std::vector<std::string_view> pieces = out.pieces;
      pieces.emplace_back("\n");
      vek::writeAll(STDOUT_FILENO, pieces);
      // Some file systems report a failed write only when the file is closed. EINTR leaves the
      // descriptor closed all the same, with nothing lost.
      if (close(STDOUT_FILENO) != 0 && errno != EINTR) throw vek::WriteError{errno};
      return 0;
    } catch (const vek::Failure& failure) {
      return panic(failure, token, source);
    }
  } catch (const vek::WriteError& e) {
    report("vek: cannot write standard output: ", std::string(std::strerror(e.error)) + "\n");
    return 1;
  } catch (const std::bad_alloc&) {
    report("vek: out of memory\n", {});
    return 1;
  } catch (const std::exception& e) {
    report("vek: ", std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) return fixedRun();
  if (std::string_view(argv[1]) == "lsp") return runLanguageServer(0, 1);
  return vekcli::runCommandLine(argc, argv);
}

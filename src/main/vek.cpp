// vek: with no arguments, translates the Vek program in in/simple.vek to SQF; with arguments, it is
// the command line of cli.hpp.
//
// Standard output receives the source with its comments stripped, then the translation. Bad input
// ends the run with "panic: " and the reason on standard error, then the line and column it happened
// at, and exit status 2; the translation is then never written. A failure to write standard output is reported too, with status 1: a
// translation that did not arrive is not a success.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "cli.hpp"
#include "diagnostics.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "parser.hpp"
#include "server.hpp"
#include "source.hpp"
#include "tokenizer.hpp"

namespace {

constexpr const char* kSourcePath = "in/simple.vek";
using vekcli::kParallelBytes;
using vekcli::Source;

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
    // The tokenizer worked on the source in place, or on a mapping of it that is given back once
    // it is cut, so the bytes are read again: failures are rare, and the success path keeps no
    // copy.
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
      again = vekcli::readSource(kSourcePath, true);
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
    Source source = vekcli::readSource(kSourcePath);
    static Kept<vek::TokenList> keptTokens;
    vek::TokenList& token =
        keptTokens.emplace(vekcli::tokenizeSource(source, [](std::span<const std::string_view> text) {
          std::vector<std::string_view> pieces(text.begin(), text.end());
          pieces.emplace_back("\n");
          vek::writeAll(STDOUT_FILENO, pieces);
        }));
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

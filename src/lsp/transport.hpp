// The framing of the Language Server Protocol: each message is a header block of "Name: value"
// lines ended by an empty line, of which Content-Length gives the size of the JSON body after it.
//
// A client that gets the framing wrong must not stop the server or make it wait forever. Header
// lines that are not "Name: value" are skipped, and a Content-Length found anywhere inside them
// still counts, so the reader finds the next message after a body that was longer than declared.
// A body found to hold the start of another message (its length was declared too long) can be
// handed back with `resumeInside`; one that stalls may be taken as it is, see `next`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek::lsp {

// A larger message is skipped: no document that an editor holds comes near it.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;
// A header block longer than this is garbage; the reader keeps only its tail and looks on.
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
// How long a body may stall before the bytes that did arrive are looked at on their own.
constexpr int kStallMilliseconds = 1000;

class MessageReader {
 public:
  // `log` receives one line per problem with the framing.
  MessageReader(int fd, std::function<void(std::string_view)> log);

  // The next message's body; nothing once the input ends. When a body stalls for
  // kStallMilliseconds, `complete` is asked whether the bytes so far already hold a whole message
  // (a Content-Length declared too long); if so they are returned as the body.
  std::optional<std::string> next(const std::function<bool(std::string_view)>& complete);

  // After the body last returned failed to parse: when it holds another header, reads on from
  // there, and says so.
  bool resumeInside();

 private:
  enum class Fill { kMore, kEnd, kStalled };
  // Reads more bytes into the buffer, up to `want` at once when that is more than a usual read;
  // waits at most `timeoutMs` when not negative.
  Fill fill(int timeoutMs, std::size_t want = 0);
  bool readHeader(std::size_t& length);

  int fd_;
  std::function<void(std::string_view)> log_;
  std::string buffer_;
  std::unique_ptr<char[]> scratch_;  // one read's bytes
  std::size_t at_ = 0;         // where the next header starts
  std::size_t lastBody_ = 0;   // where the body last returned starts
  std::size_t lastLength_ = 0;
  bool ended_ = false;
};

// Writes one message, header and body, to `fd`; false when the output is gone.
bool writeMessage(int fd, std::string_view body);

}  // namespace vek::lsp

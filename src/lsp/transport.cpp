#include "transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek::lsp {

namespace {

constexpr std::string_view kLengthName = "content-length:";
constexpr std::size_t kReadBytes = std::size_t{1} << 16;
// The bytes of a body declared over kMaxMessageBytes that are kept to look for a header in.
constexpr std::size_t kKeptOfHugeBytes = std::size_t{16} << 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool lengthNameAt(std::string_view s, std::size_t i) {
  if (i + kLengthName.size() > s.size()) return false;
  for (std::size_t k = 0; k < kLengthName.size(); ++k) {
    if (lower(s[i + k]) != kLengthName[k]) return false;
  }
  return true;
}

// The first place from `from` in `s` where kLengthName starts, ignoring case.
std::size_t findLengthName(std::string_view s, std::size_t from = 0) {
  for (std::size_t i = from; i + kLengthName.size() <= s.size(); ++i) {
    if (lengthNameAt(s, i)) return i;
  }
  return std::string_view::npos;
}

// The last place, for a header block: a garbage line before the real header can hold one too.
std::size_t findLastLengthName(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (lengthNameAt(s, i)) return i;
  }
  return std::string_view::npos;
}

std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 60)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  if (s.size() > 60) out.append("...");
  return out;
}

}  // namespace

MessageReader::MessageReader(int fd, std::function<void(std::string_view)> log)
    : fd_(fd), log_(std::move(log)), scratch_(new char[kReadBytes]) {}

MessageReader::Fill MessageReader::fill(int timeoutMs, std::size_t want) {
  if (ended_) return Fill::kEnd;
  for (;;) {
    if (timeoutMs >= 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Fill::kStalled;
    }
    // A pipe hands over a few pages per read: the rest of a large body is room reserved once,
    // and each read is appended, so that no byte is cleared or moved more than once.
    if (want > kReadBytes) buffer_.reserve(buffer_.size() + want);
    const ssize_t got = read(fd_, scratch_.get(), kReadBytes);
    if (got > 0) {
      buffer_.append(scratch_.get(), static_cast<std::size_t>(got));
      return Fill::kMore;
    }
    if (got < 0 && errno == EINTR) continue;
    ended_ = true;
    return Fill::kEnd;
  }
}

// Reads one header block from at_; on success leaves at_ at the body and sets `length`. False
// when the input ends first.
bool MessageReader::readHeader(std::size_t& length) {
  std::size_t scanned = at_;  // no block ends before this
  bool skipping = false;      // through garbage, which is reported once
  for (;;) {
    // The block ends at an empty line; a client that ends lines with "\n" alone is understood too.
    std::size_t end = std::string::npos, bodyStart = 0;
    for (std::size_t i = std::max(at_, scanned); i < buffer_.size(); ++i) {
      if (buffer_[i] != '\n') continue;
      if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') {
        end = i;
        bodyStart = i + 2;
        break;
      }
      if (i + 2 < buffer_.size() && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
        end = i;
        bodyStart = i + 3;
        break;
      }
    }
    if (end == std::string::npos) {
      scanned = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
      if (buffer_.size() - at_ > kMaxHeaderBytes) {
        if (!skipping)
          log_("header over " + std::to_string(kMaxHeaderBytes) + " bytes without an end: skipped");
        skipping = true;
        // The tail may hold the start of a real header; the rest is gone for good.
        const std::size_t drop = buffer_.size() - 1024;
        buffer_.erase(0, drop);
        at_ = 0;
        scanned -= drop;
      }
      if (fill(-1) == Fill::kEnd) {
        const std::string_view rest(buffer_.data() + at_, buffer_.size() - at_);
        if (rest.find_first_not_of(" \r\n\t") != std::string_view::npos) {
          log_("input ended inside a header: '" + shown(rest) + "' dropped");
        }
        return false;
      }
      continue;
    }
    const std::string_view block(buffer_.data() + at_, end - at_);
    at_ = bodyStart;
    const std::size_t name = findLastLengthName(block);
    if (name == std::string_view::npos) {
      if (block.find_first_not_of(" \r\n\t") != std::string_view::npos) {
        log_("header without Content-Length: '" + shown(block) + "' skipped");
      }
      continue;
    }
    if (name != 0 && block[name - 1] != '\n') {
      log_("text before a header skipped: '" + shown(block.substr(0, name)) + "'");
    }
    std::size_t i = name + kLengthName.size();
    while (i < block.size() && (block[i] == ' ' || block[i] == '\t')) ++i;
    std::size_t value = 0;
    bool digits = false, overflow = false;
    for (; i < block.size() && block[i] >= '0' && block[i] <= '9'; ++i) {
      digits = true;
      const std::size_t d = static_cast<std::size_t>(block[i] - '0');
      if (value > (SIZE_MAX - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
    }
    while (i < block.size() && (block[i] == ' ' || block[i] == '\t' || block[i] == '\r')) ++i;
    const bool lineEnds = i == block.size() || block[i] == '\n';
    if (!digits || !lineEnds || overflow) {
      const std::size_t lineEnd = std::min(block.size(), block.find('\n', name));
      log_("invalid header '" + shown(block.substr(name, lineEnd - name)) + "': message skipped");
      continue;
    }
    length = value;
    return true;
  }
}

std::optional<std::string> MessageReader::next(
    const std::function<bool(std::string_view)>& complete) {
  for (;;) {
    // The bytes before the last body are done with; that body is kept for resumeInside.
    if (lastBody_ > 0) {
      buffer_.erase(0, lastBody_);
      at_ -= lastBody_;
      lastBody_ = 0;
    }
    std::size_t length = 0;
    if (!readHeader(length)) return std::nullopt;
    const bool huge = length > kMaxMessageBytes;
    if (huge) {
      log_("message of " + std::to_string(length) + " bytes is over the limit of " +
           std::to_string(kMaxMessageBytes) + ": skipped");
    }
    // The body's bytes are kept while they are few, so that a stall can still find the next
    // header among them: a huge length is more often a wrong one than a real message. Past
    // kKeptOfHugeBytes a huge body is dropped as it arrives.
    bool dropping = false;
    std::size_t left = 0;      // of a body being dropped
    std::size_t checked = 0;   // bytes of the body looked at after the last stall
    bool waitAnyTime = false;  // nothing new since that look
    bool skipped = false;      // a huge body was dropped to its end
    for (;;) {
      const std::size_t have = buffer_.size() - at_;
      if (!dropping && !huge && have >= length) break;
      if (huge && !dropping && have > kKeptOfHugeBytes) {
        dropping = true;
        left = length;
      }
      if (dropping) {
        const std::size_t here = std::min(left, buffer_.size() - at_);
        left -= here;
        buffer_.erase(0, at_ + here);
        at_ = 0;
        if (left == 0) {
          skipped = true;
          break;
        }
      }
      const Fill f = fill(waitAnyTime ? -1 : kStallMilliseconds, huge ? 0 : length - have);
      if (f == Fill::kEnd) {
        if (dropping) return std::nullopt;
        log_("input ended inside a message: " + std::to_string(buffer_.size() - at_) + " of " +
             std::to_string(length) + " bytes arrived, message dropped");
        return std::nullopt;
      }
      if (f == Fill::kMore) {
        waitAnyTime = false;
        continue;
      }
      // Nothing more for a while: the length may have been declared too long. Only bytes not
      // looked at before are searched, and the wait goes on without a limit until more arrive.
      waitAnyTime = true;
      if (dropping) continue;
      const std::string_view part(buffer_.data() + at_, buffer_.size() - at_);
      if (part.size() == checked) continue;
      const std::size_t from = checked >= kLengthName.size() ? checked - kLengthName.size() + 1 : 0;
      const std::size_t inner = findLengthName(part, from);
      checked = part.size();
      if (inner != std::string_view::npos) {
        const std::size_t lineStart = inner == 0 ? std::string_view::npos : part.rfind('\n', inner);
        log_("a message is shorter than its Content-Length of " + std::to_string(length) +
             ": dropped, reading on at the next header");
        at_ += lineStart == std::string_view::npos ? inner : lineStart + 1;
        length = SIZE_MAX;
        break;
      }
      if (complete(part)) {
        log_("a message is shorter than its Content-Length of " + std::to_string(length) +
             ": taken as it is");
        length = part.size();
        break;
      }
    }
    if (skipped) continue;
    if (length == SIZE_MAX) continue;
    lastBody_ = at_;
    lastLength_ = length;
    at_ += length;
    return buffer_.substr(lastBody_, length);
  }
}

bool MessageReader::resumeInside() {
  const std::string_view body(buffer_.data() + lastBody_, lastLength_);
  const std::size_t inner = findLengthName(body);
  if (inner == std::string_view::npos) return false;
  at_ = lastBody_ + inner;
  return true;
}

bool writeMessage(int fd, std::string_view body) {
  std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  message.append(body);
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t put = write(fd, message.data() + done, message.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace vek::lsp

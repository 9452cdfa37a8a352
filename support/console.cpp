#include "support/console.h"

#include <cerrno>
#include <charconv>
#include <string>

namespace support {
namespace {

std::string& lineBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void writeAll(int fd, const char* data, size_t size) {
  // One write per line: a short write to a terminal or pipe is finished, but a
  // failed write loses the rest of the line.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

ConsoleLine::ConsoleLine(int fd) : fd_(fd) { lineBuffer().clear(); }

void ConsoleLine::separate() {
  if (!first_) lineBuffer().push_back(' ');
  first_ = false;
}

ConsoleLine& ConsoleLine::Add(std::string_view text) {
  separate();
  lineBuffer().append(text);
  return *this;
}

ConsoleLine& ConsoleLine::AddPeer(std::string_view text) {
  separate();
  AppendEscapedControls(lineBuffer(), text);
  return *this;
}

ConsoleLine& ConsoleLine::Add(long long number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;
  return Add(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void ConsoleLine::Write() {
  std::string& line = lineBuffer();
  line.push_back('\n');
  writeAll(fd_, line.data(), line.size());
  line.clear();
}

void WriteWhole(int fd, std::string_view text) {
  std::string& line = lineBuffer();
  line.assign(text);
  line.push_back('\n');
  writeAll(fd, line.data(), line.size());
  line.clear();
}

void AppendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out.push_back('\\');
      out.push_back('x');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace support

#include "cli/sound_io.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillmoor::cli {

std::mutex g_open_lock;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// libsndfile's reason in plain words: without its "System error : " prefix (the system's
// reason reads better alone) and its closing full stop.
std::string PlainReason(std::string why) {
  while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
  const std::string system_prefix = "System error : ";
  if (why.rfind(system_prefix, 0) == 0) why.erase(0, system_prefix.size());
  // Its phrase for a header that names a rate, channel count or sample format of 0.
  if (why.find("SF_INFO struct incomplete") != std::string::npos) {
    return "its header gives no sample rate, channel count or sample format";
  }
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

std::string SystemReason(int error) {
  return PlainReason(std::strerror(error));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until `size` bytes or the end; the count read, or -1 with errno set.
ssize_t ReadFully(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace quillmoor::cli

#include "cli/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/controls.h"

namespace quillmoor::cli {

namespace {

// Temporary files to remove if a signal ends the process. The handler only unlinks (which is
// safe in a signal handler), then lets the signal do what it would have done. Renders on
// several threads take slots at once: a slot is claimed (kClaimed), its path written, and only
// then marked for the handler (kHeld).
constexpr int kTempSlots = 512;
constexpr size_t kTempPathMax = 4096;
enum SlotState : int { kFree, kClaimed, kHeld };
std::array<char[kTempPathMax], kTempSlots> g_temp_paths{};
std::array<std::atomic<int>, kTempSlots> g_temp_used{};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// Every signal whose default action ends the process and that a handler can catch: a closed
// terminal (SIGHUP), a reader that went away (SIGPIPE), a file size limit (SIGXFSZ), a crash.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGILL,  SIGSEGV, SIGSYS,    SIGTRAP, SIGPOLL};

extern "C" void RemoveTempFiles(int signal_number) {
  for (size_t i = 0; i < kTempSlots; ++i) {
    if (g_temp_used[i].load() == kHeld) unlink(g_temp_paths[i]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered once the handler returns
}

// Catches only signals left at their default action: one the parent ignores (nohup's SIGHUP)
// does not end the process, and a handler already there (a sanitizer's) stays.
void InstallHandlers() {
  for (int signal_number : kEndingSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTempFiles;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

int RegisterTemp(const std::string& path) {
  static const bool installed = [] {
    InstallHandlers();
    return true;
  }();
  (void)installed;
  if (path.size() >= kTempPathMax) return -1;
  for (size_t slot = 0; slot < kTempSlots; ++slot) {
    int free = kFree;
    if (!g_temp_used[slot].compare_exchange_strong(free, kClaimed)) continue;
    std::memcpy(g_temp_paths[slot], path.c_str(), path.size() + 1);
    g_temp_used[slot].store(kHeld);
    return static_cast<int>(slot);
  }
  return -1;
}

// The process's file mode mask, read once: reading it means setting it for a moment, and renders
// on other threads must not take that moment's mask for their files.
mode_t ProcessUmask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) g_temp_used[static_cast<size_t>(slot)].store(kFree);
}

}  // namespace

TempFile::TempFile(const std::string& target) : m_target(target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw UsageError{"cannot write '" + target + "': it is a directory"};
  }
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + base + ".XXXXXX";
  m_fd = mkstemp(pattern.data());
  if (m_fd < 0) {
    throw UsageError{"cannot write '" + target + "': " + std::strerror(errno)};
  }
  m_path = pattern;
  m_slot = RegisterTemp(m_path);
}

TempFile::~TempFile() {
  if (m_fd >= 0) close(m_fd);
  if (!m_committed && !m_path.empty()) unlink(m_path.c_str());
  UnregisterTemp(m_slot);
}

int TempFile::ReleaseDescriptor() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void TempFile::Commit() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  // mkstemp creates the file readable by its owner only; give it the usual permissions.
  chmod(m_path.c_str(), 0666 & ~ProcessUmask());
  if (std::rename(m_path.c_str(), m_target.c_str()) != 0) {
    throw UsageError{"cannot write '" + m_target + "': " + std::strerror(errno)};
  }
  m_committed = true;
  UnregisterTemp(m_slot);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quillmoor::cli

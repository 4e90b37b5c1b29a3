#include "cli/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/controls.h"
#include "cli/sound_io.h"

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

// Whether a signal's default action ends the process: all but those that stop or continue it
// or are ignored (SIGKILL and SIGSTOP cannot be caught at all). The real-time signals end it.
bool EndsTheProcess(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

extern "C" void RemoveTempFiles(int signal_number) {
  for (size_t i = 0; i < kTempSlots; ++i) {
    if (g_temp_used[i].load() == kHeld) unlink(g_temp_paths[i]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered once the handler returns
}

// Catches every signal that would end the process, if left at its default action: one the
// parent ignores (nohup's SIGHUP) does not end the process, and a handler already there (a
// sanitizer's) stays. Numbers the C library keeps for itself refuse the handler.
void InstallHandlers() {
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (!EndsTheProcess(signal_number)) continue;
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

void EnsureHandlers() {
  static const bool installed = [] {
    InstallHandlers();
    return true;
  }();
  (void)installed;
}

// Holds back every signal on this thread while it lives: a signal that arrives between the
// creation of a temporary file and its registration is delivered once the file is registered,
// so the handler finds it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &m_before);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t m_before;
};

int RegisterTemp(const std::string& path) {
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

std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The name a symbolic link holds.
std::string LinkTarget(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  target.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return target;
}

// "the file" as a user would name what stands at a path.
const char* KindOf(mode_t mode) {
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// An absolute name for where an output goes, to compare two outputs that may not exist yet.
std::string AbsoluteName(const OutputPlace& place) {
  std::string folder = Folder(place.path);
  const std::string base = place.path.substr(folder.size());
  char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (real == nullptr) return place.path;
  folder = real;
  std::free(real);
  return folder + "/" + base;
}

// The name for a temporary file beside `path`, within the longest name the folder takes: the
// target's name, shortened when it must be (at a character boundary), between a dot and the
// random suffix.
std::string TempPattern(const std::string& path) {
  const std::string folder = Folder(path);
  std::string base = path.substr(folder.size());
  const long name_max = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t room = (name_max > 0 ? static_cast<size_t>(name_max) : 255) - 8;  // ".", ".XXXXXX"
  if (base.size() > room) {
    base.resize(room);
    // Not half a UTF-8 character: back over its continuation bytes to its first byte.
    size_t first = base.size();
    while (first > 0 && (static_cast<unsigned char>(base[first - 1]) & 0xC0) == 0x80) --first;
    if (first > 0) {
      const auto lead = static_cast<unsigned char>(base[first - 1]);
      const size_t needs = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      if (base.size() - first < needs) base.resize(first - 1);
    }
  }
  return folder + "." + base + ".XXXXXX";
}

}  // namespace

OutputPlace PlaceOf(const std::string& name) {
  OutputPlace place;
  place.path = name;
  if (name == "-") {
    if (isatty(STDOUT_FILENO) != 0) {
      throw UsageError{
          "OUT - is standard output, and it is a terminal: send it through a pipe "
          "or into a file (... | lame - out.mp3, > out.wav)"};
    }
    place.stream = true;
    return place;
  }
  // Symbolic links are followed to the file they name, which is replaced; the links stay.
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw UsageError{"cannot write " + Quoted(name) + ": it is a symbolic link to " +
                       Quoted(LinkTarget(name)) + ", which does not exist"};
    }
    if (errno == ELOOP)
      throw UsageError{"cannot write " + Quoted(name) + ": " + std::strerror(errno)};
    return place;  // a new file (or a folder that is not there, refused when it is made)
  }
  if (S_ISDIR(st.st_mode)) throw UsageError{"cannot write " + Quoted(name) + ": it is a directory"};
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    place.stream = true;
    return place;
  }
  if (!S_ISREG(st.st_mode)) {
    throw UsageError{"cannot write " + Quoted(name) + ": it is " + KindOf(st.st_mode) +
                     " (name a file, a FIFO, or - for standard output)"};
  }
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(name.c_str(), nullptr);
    if (real != nullptr) {
      place.path = real;
      std::free(real);
    }
    stat(place.path.c_str(), &st);
  }
  place.exists = true;
  place.mode = st.st_mode & 07777;
  place.owner = st.st_uid;
  place.group = st.st_gid;
  return place;
}

TempFile::TempFile(const std::string& target) : m_name(target), m_place(PlaceOf(target)) {
  if (m_place.stream) {
    throw UsageError{"cannot write " + Quoted(target) + ": it is not a regular file"};
  }
  std::string pattern = TempPattern(m_place.path);
  EnsureHandlers();
  {
    const SignalsHeld held;
    m_fd = mkstemp(pattern.data());
    if (m_fd >= 0) m_slot = RegisterTemp(pattern);
  }
  if (m_fd < 0) {
    throw UsageError{"cannot write " + Quoted(target) + ": " + std::strerror(errno)};
  }
  m_path = pattern;
}

TempFile::~TempFile() {
  if (m_fd >= 0) close(m_fd);
  if (!m_committed && !m_path.empty()) unlink(m_path.c_str());
  UnregisterTemp(m_slot);
}

void TempFile::Commit() {
  const std::string failed = "cannot write " + Quoted(m_name) + ": ";
  // mkstemp creates the file readable by its owner only: it gets the mode of the file it
  // replaces (and its owner, where that is allowed), else the usual permissions.
  mode_t mode = m_place.mode;
  if (!m_place.exists) mode = 0666 & ~ProcessUmask();
  if (m_place.exists && (m_place.owner != geteuid() || m_place.group != getegid())) {
    if (fchown(m_fd, m_place.owner, m_place.group) != 0) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);  // never a set-id bit for another owner
    }
  }
  if (fchmod(m_fd, mode) != 0) throw UsageError{failed + std::strerror(errno)};
  const int closed = close(m_fd);
  m_fd = -1;
  if (closed != 0) throw UsageError{failed + std::strerror(errno)};
  if (std::rename(m_path.c_str(), m_place.path.c_str()) != 0) {
    throw UsageError{failed + std::strerror(errno)};
  }
  m_committed = true;
  UnregisterTemp(m_slot);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  const auto get = [](const std::string& path, struct stat* st) {
    return path == "-" ? fstat(STDIN_FILENO, st) == 0 : stat(path.c_str(), st) == 0;
  };
  if (!get(a, &sa) || !get(b, &sb)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void RefuseUnsafeOutputs(const std::string& input, const std::string& output,
                         const std::string& plot, bool force) {
  if (!force && output != "-" && SameFile(input, output)) {
    throw UsageError{Quoted(output) + " is the input itself" +
                     (input == "-" ? " (standard input reads it)" : "") +
                     "; writing it would replace the input (give another output name, or "
                     "--force)"};
  }
  if (!plot.empty()) {
    if (SameFile(input, plot)) {
      throw UsageError{"--plot " + Quoted(plot) +
                       " is the input; the picture would replace it (give another name)"};
    }
    if (output != "-" &&
        (SameFile(output, plot) || AbsoluteName(PlaceOf(output)) == AbsoluteName(PlaceOf(plot)))) {
      throw UsageError{"--plot " + Quoted(plot) +
                       " is the output; the picture would replace it (give another name)"};
    }
  }
  if (force) return;
  for (const std::string& name : {output, plot}) {
    if (name.empty() || name == "-") continue;
    const OutputPlace place = PlaceOf(name);
    if (!place.exists) continue;
    const char* what = name == output ? "" : "--plot ";
    if (place.owner != geteuid()) {
      throw UsageError{what + Quoted(name) + " belongs to another user; --force replaces it"};
    }
    if ((place.mode & S_IWUSR) == 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(place.mode));
      throw UsageError{what + Quoted(name) + " is write-protected (mode " + mode +
                       "); --force replaces it"};
    }
  }
}

}  // namespace quillmoor::cli

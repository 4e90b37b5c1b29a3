#include "stress/quiet_stderr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmoor::hostile {

namespace {

// Read by the abort handler: where captured text goes and how far it has been read.
int g_saved_fd = -1;
int g_capture_fd = -1;
volatile off_t g_read_up_to = 0;

void CopyUnreadOnAbort(int signal) {
  if (g_capture_fd >= 0 && g_saved_fd >= 0) {
    char chunk[4096];
    off_t at = g_read_up_to;
    ssize_t n;
    while ((n = pread(g_capture_fd, chunk, sizeof chunk, at)) > 0) {
      if (write(g_saved_fd, chunk, static_cast<size_t>(n)) < 0) break;
      at += n;
    }
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

int CollectName(dl_phdr_info* info, size_t, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name ? info->dlpi_name : "");
  return 0;
}

// Every loaded sanitizer runtime keeps its own report descriptor (with gcc the address and the
// undefined-behaviour runtimes are two libraries), so each one is told.
void PointSanitizerReportsAt(int fd) {
  std::vector<std::string> names;
  dl_iterate_phdr(&CollectName, &names);
  std::vector<void*> done;
  for (const std::string& name : names) {
    void* handle = dlopen(name.empty() ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* symbol = dlsym(handle, "__sanitizer_set_report_fd");
    if (symbol != nullptr && std::find(done.begin(), done.end(), symbol) == done.end()) {
      done.push_back(symbol);
      reinterpret_cast<void (*)(void*)>(symbol)(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
    dlclose(handle);
  }
}

}  // namespace

QuietStderr::QuietStderr() {
  std::fflush(stderr);
  m_saved = dup(2);
  char path[] = "/tmp/quillmoor-stderr-XXXXXX";
  m_capture = mkstemp(path);
  if (m_saved < 0 || m_capture < 0) {
    std::fprintf(stderr, "stress: cannot capture standard error: %s\n", std::strerror(errno));
    std::exit(2);
  }
  unlink(path);
  PointSanitizerReportsAt(m_saved);
  g_saved_fd = m_saved;
  g_capture_fd = m_capture;
  g_read_up_to = 0;
  std::signal(SIGABRT, &CopyUnreadOnAbort);
  dup2(m_capture, 2);
}

QuietStderr::~QuietStderr() {
  Take();
  std::fflush(stderr);
  dup2(m_saved, 2);
  PointSanitizerReportsAt(2);
  std::signal(SIGABRT, SIG_DFL);
  g_capture_fd = -1;
  close(m_capture);
  close(m_saved);
}

QuietStderr::Taken QuietStderr::Take() {
  std::fflush(stderr);
  Taken taken;
  std::string text;
  char chunk[4096];
  off_t at = g_read_up_to;
  ssize_t n;
  while ((n = pread(m_capture, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  // Whole lines only; a partial line waits for the next Take.
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return taken;
  g_read_up_to = g_read_up_to + static_cast<off_t>(end + 1);
  size_t from = 0;
  while (from <= end) {
    const size_t eol = text.find('\n', from);
    const std::string line = text.substr(from, eol - from);
    from = eol + 1;
    if (line.rfind("Assertion failed: ", 0) == 0) {
      ++taken.protocol_reports;
    } else {
      if (taken.other_lines++ == 0) taken.first_other = line;
      Say(line);
    }
  }
  return taken;
}

void QuietStderr::Say(const std::string& line) const {
  const std::string text = line + "\n";
  if (write(m_saved, text.data(), text.size()) < 0) return;
}

}  // namespace quillmoor::hostile

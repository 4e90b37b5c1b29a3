/*
 * Points stderr at a temporary file and, at each Take, reads back the whole lines added since the
 * last one, counting protocol reports and passing other lines on to the real stream.
 */
#include "stress/quiet_stderr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmoor::hostile {

QuietStderr::QuietStderr() {
  m_capture = std::tmpfile();
  if (m_capture == nullptr) {
    std::fprintf(stderr, "cannot capture standard error: %s\n", std::strerror(errno));
    std::exit(2);
  }
  std::fflush(stderr);
  m_real = stderr;
  stderr = m_capture;
}

// The last Take still passes on pending whole lines, and stderr is restored before the file is
// closed, so it is not left pointing at a closed stream.
QuietStderr::~QuietStderr() {
  Take();
  stderr = m_real;
  std::fclose(m_capture);
}

QuietStderr::Taken QuietStderr::Take() {
  Taken taken;
  std::fflush(m_capture);
  if (std::fseek(m_capture, m_read_up_to, SEEK_SET) != 0) return taken;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, m_capture)) > 0) text.append(chunk, n);
  std::fseek(m_capture, 0, SEEK_END);  // further writes append
  // Whole lines only; a partial line waits for the next Take.
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return taken;
  // If the text is "ab", a newline and "cd", the offset moves by 3 and "cd" is read again next
  // time.
  m_read_up_to += static_cast<long>(end + 1);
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
  std::fprintf(m_real, "%s\n", line.c_str());
  std::fflush(m_real);
}

}  // namespace quillmoor::hostile

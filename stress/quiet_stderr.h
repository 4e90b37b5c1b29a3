// Keeps the module's protocol-error lines out of the log while still counting them.
//
// While active, the C library's standard-error stream, through which the module reports,
// writes to a temporary file (the GNU C library lets a program point `stderr` elsewhere). File
// descriptor 2 stays as it is, so the sanitizer runtimes, which write to it directly, still
// report to the real standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quillmoor::hostile {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  // What was written to the stream since the last Take.
  struct Taken {
    int64_t protocol_reports = 0;  // lines "Assertion failed: ..."
    int64_t other_lines = 0;       // anything else (copied to the real standard error)
    std::string first_other;
  };
  Taken Take();

  // Writes a line to the real standard error.
  void Say(const std::string& line) const;

 private:
  FILE* m_real = nullptr;
  FILE* m_capture = nullptr;
  long m_read_up_to = 0;
};

}  // namespace quillmoor::hostile

// Keeps the module's protocol-error lines out of the log while still counting them.
//
// While active, file descriptor 2 goes to a temporary file. The sanitizer runtimes are told to
// write their reports to the real standard error instead, so a report is never swallowed; and
// if the program aborts, whatever was captured and not yet read is copied to the real standard
// error first.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::hostile {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  // What was written to standard error since the last Take.
  struct Taken {
    int64_t protocol_reports = 0;  // lines "Assertion failed: ..."
    int64_t other_lines = 0;       // anything else (copied to the real standard error)
    std::string first_other;
  };
  Taken Take();

  // Writes a line to the real standard error.
  void Say(const std::string& line) const;

 private:
  int m_saved = -1;    // the real standard error
  int m_capture = -1;  // the temporary file
};

}  // namespace quillmoor::hostile

/*
 * Forks a child process for the check, so that a crash or a hang ends the child and not the test
 * run. The child sends its problem text down a pipe and exits with 0 or 1; the parent reads to the
 * end, then waits for the status and reports it. On Windows the check runs in place, with no time
 * limit.
 */
#include "tests/isolated.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace quillmoor::test {

void Isolated(const std::string& name, const Check& check, unsigned seconds) {
#if defined(_WIN32)
  (void)seconds;
  const std::string problem = check();
  if (!problem.empty()) ADD_FAILURE() << name << ": " << problem;
#else
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    alarm(seconds);
    std::string problem;
    try {
      problem = check();
    } catch (const std::exception& e) {
      problem = std::string("exception: ") + e.what();
    }
    for (size_t done = 0; done < problem.size();) {
      const ssize_t n = write(pipe_ends[1], problem.data() + done, problem.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    // _exit runs no exit handlers, so the test program's own cleanup stays with the parent.
    _exit(problem.empty() ? 0 : 1);
  }
  // While the parent holds a write end, read cannot return 0 and the loop below would not finish.
  close(pipe_ends[1]);
  std::string problem;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    problem.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    ADD_FAILURE() << name << ": "
                  << (signal == SIGALRM ? "hung (more than " + std::to_string(seconds) + " s)"
                                        : std::string("crashed: ") + strsignal(signal));
  } else if (WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << name << ": "
                  << (problem.empty() ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                      : problem);
  }
#endif
}

}  // namespace quillmoor::test

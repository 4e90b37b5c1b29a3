/*
 * Starts a thread that loops over read and write and leaves the errno of a failure in atomics that
 * its owner can poll during the copy.
 */
#include "cli/byte_copy.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "cli/sound_io.h"

namespace quillmoor::cli {

ByteCopy::ByteCopy(int from, int to, std::vector<uint8_t> head, bool drain) : m_state(new State) {
  m_state->from = from;
  m_state->to = to;
  m_state->head = std::move(head);
  m_state->drain = drain;
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the signal mask of its creator, so all signals are blocked around the
  // start and the old mask is restored after.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The lambda holds its own share of the state, which outlives the ByteCopy when the destructor
  // detaches.
  m_thread = std::thread([state = m_state] { state->Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void ByteCopy::State::Run() {
  bool writing = WriteAll(to, head.data(), head.size());
  if (!writing) write_error = errno;
  std::vector<uint8_t> buffer(1 << 16);
  while (writing || drain) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    if (writing && !WriteAll(to, buffer.data(), static_cast<size_t>(n))) {
      write_error = errno;
      writing = false;
    }
  }
  close(drain ? from : to);  // the end of the pipe this side holds
}

}  // namespace quillmoor::cli

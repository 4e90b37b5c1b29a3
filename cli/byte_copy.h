// Bytes from one descriptor to another on a thread of its own: between a stream and the pipe
// libsndfile reads or writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quillmoor::cli {

// Bytes from one descriptor to another on a thread of its own, `head` first: between a stream
// and the pipe libsndfile reads or writes. A write that fails is recorded; with `drain`, what
// follows is still read (so that the other side never waits on a full pipe), else the copy
// stops. The thread takes no signals: they reach the main thread, whose handlers clean up.
class ByteCopy {
 public:
  ByteCopy(int from, int to, std::vector<uint8_t> head, bool drain);
  ~ByteCopy() {
    if (m_thread.joinable()) m_thread.detach();  // may wait on a stream that never ends
  }
  ByteCopy(const ByteCopy&) = delete;
  ByteCopy& operator=(const ByteCopy&) = delete;

  // Waits for the end of the copy. The errno of a failed read or write, or 0.
  int Finish() {
    if (m_thread.joinable()) m_thread.join();
    return m_state->read_error != 0 ? m_state->read_error.load() : m_state->write_error.load();
  }
  int ReadError() const { return m_state->read_error; }
  int WriteError() const { return m_state->write_error; }

 private:
  struct State {
    int from = -1, to = -1;
    std::vector<uint8_t> head;
    bool drain = false;
    std::atomic<int> read_error{0}, write_error{0};
    void Run();
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace quillmoor::cli

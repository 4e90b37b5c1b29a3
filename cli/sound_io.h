// What the audio reader, the writer and the output formats share: libsndfile's opens under one
// lock, its reasons in plain words, and reads and writes that go on through interruptions.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace quillmoor::cli {

// libsndfile keeps the reason of a failed open in one place for the whole process: renders on
// other threads hold this from an open until its reason is read.
extern std::mutex g_open_lock;

// A file name as the messages write it: 'name'.
std::string Quoted(const std::string& path);

// libsndfile's reason in plain words: without its "System error : " prefix (the system's
// reason reads better alone) and its closing full stop.
std::string PlainReason(std::string why);

// Opens a file with libsndfile (`open` returns it) under the process-wide lock, with the reason
// for a failure in `why`.
template <class Open>
SNDFILE* OpenLocked(Open open, std::string* why = nullptr) {
  const std::lock_guard<std::mutex> lock(g_open_lock);
  SNDFILE* file = open();
  if (file == nullptr && why != nullptr) *why = PlainReason(sf_strerror(nullptr));
  return file;
}

// The system's reason for an errno, as the messages write it ("no space left on device").
std::string SystemReason(int error);

std::string Lower(std::string text);

// Writes all of `size` bytes, through interruptions; false with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t size);

// Reads until `size` bytes or the end; the count read, or -1 with errno set.
ssize_t ReadFully(int fd, void* data, size_t size);

}  // namespace quillmoor::cli

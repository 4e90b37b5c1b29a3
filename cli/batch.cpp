/*
 * Renders a list of files on several threads and reports the results in the order of the list. The
 * threads take file indexes from one atomic counter, and each writes the outcome into the slot of
 * that index, so the outcomes need no lock. Meanwhile the calling thread redraws the progress
 * line, if asked for one, and waits for the count of running threads, guarded by a mutex, to reach
 * zero. It joins the threads before it reads any outcome. A failed render leaves an error text in
 * its slot and makes the exit status 2.
 */
#include "cli/batch.h"

#include <sched.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace quillmoor::cli {

namespace {

using Clock = std::chrono::steady_clock;

// What became of one file.
struct FileOutcome {
  std::string error;  // empty: rendered
  std::vector<std::string> warnings;
  double seconds = 0.0;  // of audio written
};

// The batch's progress, shared by the threads.
struct Tally {
  // Failed files count here too, so the number reaches the size of the batch.
  std::atomic<int> files_done{0};
  std::atomic<int64_t> nanoseconds_of_audio{0};
};

// Seconds of audio a file will give, from its header: its length and the tail. 0 when the
// header does not say (the render finds out).
double ExpectedSeconds(const std::string& path, double tail) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0.0;  // a FIFO is read once
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0.0;
  sf_close(file);
  if (info.samplerate <= 0 || info.frames <= 0) return 0.0;
  return static_cast<double>(info.frames) / info.samplerate + tail;
}

// Rounds to whole seconds, with negative input shown as 0:00: 59.6 gives "1:00" and 3725.4 gives
// "1:02:05".
std::string ClockText(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// "rendering: 12 of 64 files, 120.0 of 640.0 s of audio, 0:32 left", over the line before.
void ShowProgress(const Tally& tally, size_t files, double total_seconds, Clock::time_point start,
                  size_t& width) {
  const double done = static_cast<double>(tally.nanoseconds_of_audio.load()) / 1e9;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  char text[160];
  // Streams and unreadable headers leave the total unknown: then the seconds done alone.
  int n =
      total_seconds > 0.0
          ? std::snprintf(text, sizeof text, "rendering: %d of %zu files, %.1f of %.1f s of audio",
                          tally.files_done.load(), files, done, total_seconds)
          : std::snprintf(text, sizeof text, "rendering: %d of %zu files, %.1f s of audio",
                          tally.files_done.load(), files, done);
  // Assumes the rest goes at the average speed so far: 120 of 640 s done after 10 s leaves 10 *
  // 520 / 120, about 43 s. Once the audio done reaches the estimate, no time is shown.
  if (done > 0.0 && total_seconds > done) {
    const double left = elapsed * (total_seconds - done) / done;
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %s left",
                       ClockText(left).c_str());
  }
  const size_t length = static_cast<size_t>(std::max(n, 0));
  // Blanks cover the rest of a longer line before: after 70 characters, a line of 60 is followed
  // by 10.
  std::fprintf(stderr, "\r%s%*s", text, static_cast<int>(width > length ? width - length : 0), "");
  std::fflush(stderr);
  width = length;
}

// Turns a failure into the outcome's error text, because an exception that left a thread's
// function would end the whole process.
void RenderOneOf(const host::ModuleExports& module, const RenderJob& job, const BatchFile& file,
                 Tally& tally, FileOutcome& outcome) {
  RenderTarget target;
  target.outputs = {{file.output, std::nullopt}};
  target.advanced = [&tally](double seconds) {
    tally.nanoseconds_of_audio += std::llround(seconds * 1e9);
  };
  try {
    const RenderResult result = RenderFile(module, job, file.input, target);
    // Set only after a render that succeeded; a failed one keeps 0 here, though the tally keeps
    // what its callback had added.
    outcome.seconds = static_cast<double>(result.frames) / result.sample_rate;
    outcome.warnings = result.warnings;
  } catch (const std::bad_alloc&) {
    outcome.error = "out of memory";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
}

}  // namespace

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  // Reached when the affinity mask cannot be read, for example when it is larger than cpu_set_t;
  // hardware_concurrency may itself return 0, hence the 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string OutputNameFor(const std::string& input, const std::string& folder,
                          const std::string& pattern) {
  const auto slash = input.find_last_of('/');
  const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  if (name.empty()) throw UsageError{"'" + input + "' names a folder, not a file"};
  const auto dot = name.find_last_of('.');
  // The last dot splits, so "take.1.wav" has the stem "take.1"; a name whose only dot comes first,
  // such as ".wav", stays whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string out;
  // One pass over the pattern: a placeholder's text is not searched again, and other braces are
  // copied as they stand.
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 6, "{name}") == 0) {
      out += name;
      i += 6;
    } else if (pattern.compare(i, 6, "{stem}") == 0) {
      out += stem;
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  if (out.empty() || out.find('/') != std::string::npos || out == "." || out == "..") {
    throw UsageError{"--out-name " + pattern + ": '" + out +
                     "' is no file name (a name in the --out-dir folder, from {name} and {stem})"};
  }
  return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + out;
}

int RenderBatch(const host::ModuleExports& module, const RenderJob& job,
                const std::vector<BatchFile>& files, int jobs, bool progress,
                const std::string& folder) {
  const auto start = Clock::now();
  double total_seconds = 0.0;
  if (progress) {
    for (const BatchFile& file : files)
      total_seconds += ExpectedSeconds(file.input, job.tail_seconds);
  }
  Tally tally;
  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  // Each thread takes the next file until none is left, then counts itself out.
  int running = 0;  // threads not yet done, under `mutex`
  const auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      RenderOneOf(module, job, files[i], tally, outcomes[i]);
      ++tally.files_done;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
    finished.notify_all();
  };
  // More threads than files would find no work: 8 jobs for 3 files start 3. An empty list still
  // starts one, which ends at once.
  const int thread_count = std::clamp(jobs, 1, static_cast<int>(std::max<size_t>(files.size(), 1)));
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // Counted before the thread exists, since a quick one could otherwise take itself off the
      // count first.
      ++running;
    }
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are share the files.
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
      break;
    }
  }
  // With no thread at all the calling thread renders everything itself, and the progress line
  // appears only at the end.
  if (threads.empty()) {
    ++running;
    work();
  }
  size_t width = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      if (progress) {
        // Printing goes on without the lock, so a thread that finishes need not wait for the
        // terminal.
        lock.unlock();
        ShowProgress(tally, files.size(), total_seconds, start, width);
        lock.lock();
      }
      // Returns after 200 ms for the next redraw, or sooner when the last thread counts itself
      // out.
      finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return running == 0; });
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (progress) {
    ShowProgress(tally, files.size(), total_seconds, start, width);
    std::fprintf(stderr, "\n");
  }

  size_t failed = 0;
  double seconds = 0.0;
  for (const FileOutcome& outcome : outcomes) {
    failed += outcome.error.empty() ? 0 : 1;
    seconds += outcome.seconds;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("rendered %zu of %zu files into %s: %.1f s of audio in %.1f s\n",
              files.size() - failed, files.size(), folder.c_str(), seconds, elapsed);
  for (size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].error.empty()) continue;
    // Most messages name the file already.
    const std::string name = InputName(files[i].input);
    const bool named = outcomes[i].error.find(name) != std::string::npos;
    std::fprintf(stderr, "quillmoor render: failed: %s%s%s\n", named ? "" : name.c_str(),
                 named ? "" : ": ", outcomes[i].error.c_str());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    for (const std::string& warning : outcomes[i].warnings) {
      std::fprintf(stderr, "quillmoor render: warning: %s: %s\n", InputName(files[i].input).c_str(),
                   warning.c_str());
    }
  }
  if (failed > 0) {
    std::fprintf(stderr, "quillmoor render: %zu of %zu files failed\n", failed, files.size());
  }
  return failed > 0 ? 2 : 0;
}

}  // namespace quillmoor::cli

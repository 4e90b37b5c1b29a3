#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "cli/audio_file.h"
#include "cli/byte_copy.h"
#include "cli/controls.h"
#include "cli/header_scan.h"
#include "cli/promised_length.h"
#include "cli/sound_io.h"

namespace quillmoor::cli {

AudioReader::AudioReader(const std::string& path, int channel) : m_path(path), m_channel(channel) {
  struct stat st {};
  const bool standard_input = path == "-";
  if (standard_input ? fstat(STDIN_FILENO, &st) != 0 : stat(path.c_str(), &st) != 0) {
    if (standard_input && errno == EBADF) {
      throw UsageError{
          "IN - is standard input, and it is closed: send a stream in through a pipe (... | "
          "quillmoor render - out.wav) or name a file"};
    }
    st.st_mode = S_IFREG;  // libsndfile names what is wrong
  }
  if (S_ISDIR(st.st_mode)) {
    throw UsageError{"cannot read input " + Quoted(path) + ": it is a directory"};
  }
  if (standard_input && isatty(STDIN_FILENO) != 0) {
    throw UsageError{
        "IN - is standard input, and it is a terminal: send a stream in through a "
        "pipe (... | quillmoor render - out.wav) or name a file"};
  }
  if (S_ISREG(st.st_mode)) {
    // A file: libsndfile reads it, where its header can be taken as it is ("-" is standard
    // input to libsndfile too). Its own descriptor for what the header check reads.
    const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t start = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (start >= 0) {
      std::vector<uint8_t> head(12);
      const bool wav =
          ReadFully(fd, head.data(), head.size()) == 12 &&
          (std::memcmp(head.data(), "RIFF", 4) == 0 || std::memcmp(head.data(), "RIFX", 4) == 0) &&
          std::memcmp(head.data() + 8, "WAVE", 4) == 0;
      const WavData data = wav ? ReadWavHeader(fd, head) : WavData{};
      const auto frame = static_cast<off_t>(std::max<uint32_t>(data.block_align, 1));
      // A data chunk whose size holds no frame, with frames after it: read as a stream is,
      // to its end, and named in a warning.
      const bool unsized =
          data.Unsized() && st.st_size - start >= static_cast<off_t>(data.size_at) + 4 + frame;
      if (lseek(fd, start, SEEK_SET) == start && unsized) {
        m_unsized = data.size;
        if (!standard_input) m_stream_fd = fd;
        OpenStream(fd);
      }
    }
    if (m_file == nullptr && m_unsized < 0) {
      m_file = OpenLocked([&] { return sf_open(path.c_str(), SFM_READ, &m_info); }, &m_open_error);
    }
    const auto close_check = [&] {
      if (fd > STDIN_FILENO && fd != m_stream_fd) close(fd);
    };
    try {
      if (m_file != nullptr && m_unsized < 0 && start >= 0) CheckFile(fd);
    } catch (...) {
      close_check();
      throw;
    }
    close_check();
  } else {
    // A pipe, a FIFO, a terminal or a device: a stream.
    m_stream_fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_stream_fd < 0) {
      throw UsageError{"cannot read input " + Quoted(path) + ": " + SystemReason(errno)};
    }
    OpenStream(m_stream_fd);
  }
  if (m_file == nullptr)
    throw UsageError{"cannot read input " + Quoted(path) + ": " + m_open_error};
  if (m_info.samplerate <= 0 || m_info.channels <= 0) {
    sf_close(m_file);
    m_file = nullptr;
    throw UsageError{"cannot read input " + Quoted(path) + ": its header gives " +
                     std::to_string(m_info.samplerate) + " Hz and " +
                     std::to_string(m_info.channels) + " channels"};
  }
  if (channel < 0 || channel > m_info.channels) {
    sf_close(m_file);
    m_file = nullptr;
    throw UsageError{"--channel " + std::to_string(channel) + ": " + Quoted(path) + " has " +
                     std::to_string(m_info.channels) + " channel" +
                     (m_info.channels == 1 ? "" : "s")};
  }
  m_promised = PromisedFrames(m_file, m_info);
}

AudioReader::~AudioReader() {
  if (m_file != nullptr) sf_close(m_file);
  if (m_stream_fd > STDIN_FILENO) close(m_stream_fd);
}

// What libsndfile takes from a file's header as it is and should not: an Ogg stream's end,
// which it does not look for, and an AIFF's sample rate, which it reads as 67108864 Hz when
// it is infinite, not a number or beyond that.
void AudioReader::CheckFile(int fd) {
  const int major = m_info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_OGG) m_cut_short = OggEndsEarly(fd);
  if (major != SF_FORMAT_AIFF) return;
  const std::optional<long double> rate = AiffRate(fd);
  if (rate && !(std::fabs(*rate - static_cast<long double>(m_info.samplerate)) < 1.0L)) {
    sf_close(m_file);
    m_file = nullptr;
    std::string why = std::isnan(*rate) ? "is not a number" : "is infinite";
    if (std::isfinite(*rate)) {
      char text[96];
      std::snprintf(text, sizeof text, "is %.10Lg Hz, which libsndfile reads as %d Hz", *rate,
                    m_info.samplerate);
      why = text;
    }
    throw UsageError{"cannot read input " + Quoted(m_path) + ": its header's sample rate " + why};
  }
}

// libsndfile reads a stream as it comes where its reader of that container needs no seeking
// (WAV, AIFF, AU, W64, Ogg): through a pipe of ours, fed the bytes looked at first and then
// the rest. Any other container (FLAC, MPEG, CAF, RF64, ...) is first read to its end into an
// unnamed temporary file and read from there, as a file is: libsndfile reads them from a pipe
// wrongly (a frame short, none at all) or not at all, and MPEG past the end of its buffer.
void AudioReader::OpenStream(int fd) {
  const std::string failed = "cannot read input " + Quoted(m_path) + ": ";
  std::vector<uint8_t> head(12);
  const ssize_t got = ReadFully(fd, head.data(), head.size());
  if (got < 0) throw UsageError{failed + SystemReason(errno)};
  if (got == 0) throw UsageError{failed + "it is empty"};
  head.resize(static_cast<size_t>(got));
  const auto starts = [&](const char* magic, size_t at = 0) {
    const size_t n = std::strlen(magic);
    return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
  };
  const bool wav = (starts("RIFF") || starts("RIFX")) && starts("WAVE", 8);
  const bool streams = wav || starts("FORM") || starts(".snd") || starts("riff") || starts("OggS");
  if (wav) {
    // Up to the data chunk: a size there that holds no frame (0, as writers leave it for
    // "unknown") is read as the placeholder 0xFFFFFFFF, and the stream read to its end.
    const WavData data = ReadWavHeader(fd, head);
    if (data.Unsized()) std::memset(head.data() + data.size_at, 0xFF, 4);
  }
  if (streams) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw UsageError{failed + SystemReason(errno)};
    m_feed = std::make_unique<ByteCopy>(fd, ends[1], std::move(head), false);
    m_file =
        OpenLocked([&] { return sf_open_fd(ends[0], SFM_READ, &m_info, SF_TRUE); }, &m_open_error);
    return;
  }
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  int spool = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool < 0) {
    std::string name = std::string(folder) + "/.quillmoor-input.XXXXXX";
    spool = mkstemp(name.data());
    if (spool >= 0) unlink(name.c_str());
  }
  const auto spool_failed = [&] {
    const std::string why = SystemReason(errno);
    if (spool >= 0) close(spool);
    return UsageError{failed + "a stream in this container is kept in a temporary file in " +
                      folder + " before it is read, and that failed: " + why};
  };
  if (spool < 0 || !WriteAll(spool, head.data(), head.size())) throw spool_failed();
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError{failed + SystemReason(errno)};
    if (n == 0) break;
    if (!WriteAll(spool, buffer.data(), static_cast<size_t>(n))) throw spool_failed();
  }
  if (lseek(spool, 0, SEEK_SET) != 0) throw spool_failed();
  m_file = OpenLocked([&] { return sf_open_fd(spool, SFM_READ, &m_info, SF_TRUE); }, &m_open_error);
}

int64_t AudioReader::Frames() const {
  // A FLAC or MPEG stream kept in a file may name no length (libsndfile gives the largest
  // count); it is read until it ends.
  constexpr int64_t kNoLength = int64_t{1} << 40;
  return m_info.seekable && m_info.frames < kNoLength ? m_info.frames : -1;
}

int64_t AudioReader::TruncatedFrom() const {
  return m_ended && m_promised > m_read ? m_promised : -1;
}

bool AudioReader::Refill() {
  if (m_ended) return false;
  const auto channels = static_cast<size_t>(m_info.channels);
  const int64_t frames = std::clamp<int64_t>(kChunkSamples / m_info.channels, 1, kChunkFrames);
  try {
    m_chunk.resize(static_cast<size_t>(frames) * channels);
  } catch (const std::bad_alloc&) {
    char needs[64];
    std::snprintf(
        needs, sizeof needs, "%.1f MB",
        static_cast<double>(frames) * static_cast<double>(channels) * sizeof(float) / 1e6);
    throw UsageError{"cannot read input " + Quoted(m_path) + ": out of memory (reading its " +
                     std::to_string(channels) + " channels needs " + needs + ")"};
  }
  const sf_count_t got = sf_readf_float(m_file, m_chunk.data(), frames);
  if (got < 0 || sf_error(m_file) != SF_ERR_NO_ERROR) {
    throw UsageError{"cannot read input " + Quoted(m_path) + ": " +
                     PlainReason(sf_strerror(m_file))};
  }
  if (got == 0 && m_feed && m_feed->ReadError() != 0) {
    throw UsageError{"cannot read input " + Quoted(m_path) + ": " +
                     std::strerror(m_feed->ReadError())};
  }
  m_chunk_frames = got;
  m_chunk_used = 0;
  if (got == 0) m_ended = true;
  return got > 0;
}

int64_t AudioReader::Read(float* mono, int64_t count) {
  const auto channels = static_cast<size_t>(m_info.channels);
  int64_t done = 0;
  while (done < count) {
    if (m_chunk_used == m_chunk_frames && !Refill()) break;
    const int64_t n = std::min(count - done, m_chunk_frames - m_chunk_used);
    if (channels == 1) {
      std::copy_n(&m_chunk[static_cast<size_t>(m_chunk_used)], n, mono + done);
    }
    for (int64_t f = 0; f < n && channels > 1; ++f) {
      const float* frame = &m_chunk[static_cast<size_t>(m_chunk_used + f) * channels];
      if (m_channel > 0) {
        mono[done + f] = frame[m_channel - 1];
      } else {
        double sum = 0.0;
        for (size_t c = 0; c < channels; ++c) sum += static_cast<double>(frame[c]);
        mono[done + f] = static_cast<float>(sum / static_cast<double>(channels));
      }
    }
    m_chunk_used += n;
    done += n;
  }
  m_read += done;
  return done;
}

}  // namespace quillmoor::cli

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "cli/audio_file.h"
#include "cli/byte_copy.h"
#include "cli/controls.h"
#include "cli/sound_io.h"
#include "cli/wav_header.h"

namespace quillmoor::cli {

namespace {

// libsndfile's file operations on a descriptor of ours, so that every write is checked here
// (its encoders do not all pass a failed write on).
sf_count_t SinkLength(void* user) {
  struct stat st {};
  return fstat(static_cast<AudioWriter::Sink*>(user)->fd, &st) == 0 ? st.st_size : -1;
}
sf_count_t SinkSeek(sf_count_t offset, int whence, void* user) {
  return lseek(static_cast<AudioWriter::Sink*>(user)->fd, offset, whence);
}
sf_count_t SinkRead(void* data, sf_count_t count, void* user) {
  const ssize_t n =
      ReadFully(static_cast<AudioWriter::Sink*>(user)->fd, data, static_cast<size_t>(count));
  return n < 0 ? 0 : n;
}
sf_count_t SinkWrite(const void* data, sf_count_t count, void* user) {
  auto* sink = static_cast<AudioWriter::Sink*>(user);
  if (sink->error != 0) return 0;
  if (!WriteAll(sink->fd, data, static_cast<size_t>(count))) {
    sink->error = errno;
    return 0;
  }
  return count;
}
sf_count_t SinkTell(void* user) {
  return lseek(static_cast<AudioWriter::Sink*>(user)->fd, 0, SEEK_CUR);
}
SF_VIRTUAL_IO g_sink_io = {SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};

// Whether libsndfile writes this format into a pipe (its writers of some containers refuse).
bool WritesToPipe(SF_INFO info) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  SNDFILE* file = OpenLocked([&] { return sf_open_fd(ends[1], SFM_WRITE, &info, SF_FALSE); });
  if (file != nullptr) sf_close(file);
  close(ends[1]);
  close(ends[0]);
  return file != nullptr;
}

}  // namespace

AudioWriter::AudioWriter(const std::string& path, int sample_rate, const OutputFormat& format)
    : m_path(path), m_format(format), m_rate(sample_rate) {
  try {
    Open(PlaceOf(path));
  } catch (...) {
    CloseStream();  // no destructor runs for an object whose constructor throws
    throw;
  }
  const size_t chunk = 2 * static_cast<size_t>(kChunkFrames);
  if (format.samples == SampleFormat::kPcm16 || format.samples == SampleFormat::kPcm24) {
    m_int.resize(chunk);
  } else {
    m_float.resize(chunk);
  }
}

void AudioWriter::Open(const OutputPlace& place) {
  const std::string& path = m_path;
  const OutputFormat& format = m_format;
  const int sample_rate = m_rate;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = format.major | format.subtype;
  std::string why;  // libsndfile's reason when it cannot open the file
  if (!place.stream) {
    m_temp = std::make_unique<TempFile>(path);
    m_sink.fd = m_temp->Descriptor();
    m_file =
        OpenLocked([&] { return sf_open_virtual(&g_sink_io, SFM_WRITE, &info, &m_sink); }, &why);
  } else {
    if (path == "-") {
      m_sink.fd = STDOUT_FILENO;
    } else {
      m_stream_fd = open(place.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (m_stream_fd < 0) {
        throw UsageError{"cannot write " + Quoted(path) + ": " + SystemReason(errno)};
      }
      m_sink.fd = m_stream_fd;
    }
    if (format.rf64_when_large) {
      // Written here: libsndfile writes no WAV without seeking back to its sizes.
      m_own_wav = true;
      WriteStreamWav();
    } else {
      // libsndfile's writer for pipes, where the container has one, through a pipe of ours;
      // tried first on a pipe of its own, since a refusal can come after a header was written.
      if (!WritesToPipe(info)) {
        const std::string container = format.Describe().substr(0, format.Describe().find(','));
        throw UsageError{"cannot write " + Quoted(path) + ": " + container +
                         " cannot be written as a stream, which cannot seek back to its header "
                         "(WAV, FLAC, Ogg, MP3 and AU can)"};
      }
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        throw UsageError{"cannot write " + Quoted(path) + ": " + SystemReason(errno)};
      }
      m_copier = std::make_unique<ByteCopy>(ends[0], m_sink.fd, std::vector<uint8_t>{}, true);
      m_pipe_fd = ends[1];
      m_file = OpenLocked([&] { return sf_open_fd(m_pipe_fd, SFM_WRITE, &info, SF_FALSE); }, &why);
    }
  }
  if (m_file == nullptr && !m_own_wav) {
    throw UsageError{"cannot write " + Quoted(path) + ": " +
                     (m_sink.error != 0 ? SystemReason(m_sink.error) : why)};
  }
  if (m_file != nullptr) {
    // A PEAK chunk carries the time of writing; without it two renders give the same bytes.
    sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (format.rf64_when_large) sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

AudioWriter::~AudioWriter() {
  CloseStream();
}

// Closes libsndfile's file, then the pipe it wrote into, waits for the copy to the stream to
// end and closes the stream: the copy never writes to a descriptor closed under it. Returns
// libsndfile's result; a failed write or close is kept in m_sink.error.
int AudioWriter::CloseStream() {
  const int result = m_file != nullptr ? sf_close(m_file) : 0;
  m_file = nullptr;
  if (m_pipe_fd >= 0) close(std::exchange(m_pipe_fd, -1));
  if (m_copier) {
    if (const int error = m_copier->Finish(); error != 0 && m_sink.error == 0) {
      m_sink.error = error;
    }
  }
  if (m_stream_fd >= 0 && close(std::exchange(m_stream_fd, -1)) != 0 && m_sink.error == 0) {
    m_sink.error = errno;
  }
  return result;
}

void AudioWriter::Fail() const {
  const int error = m_sink.error != 0 ? m_sink.error : m_copier ? m_copier->WriteError() : 0;
  throw UsageError{"cannot write " + Quoted(m_path) + ": " +
                   (error != 0 ? SystemReason(error) : PlainReason(sf_strerror(m_file)))};
}

void AudioWriter::WriteStreamWav() {
  const int bits = m_format.samples == SampleFormat::kPcm16   ? 16
                   : m_format.samples == SampleFormat::kPcm24 ? 24
                                                              : 32;
  const std::vector<uint8_t> header = StreamWavHeader(2, m_rate, bits);
  if (!WriteAll(m_sink.fd, header.data(), header.size())) {
    m_sink.error = errno;
    Fail();
  }
}

void AudioWriter::Write(const float* left, const float* right, int64_t count) {
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(count - done, kChunkFrames - m_pending);
    const auto at = static_cast<size_t>(2 * m_pending);
    if (m_int.empty()) {
      StoreFloat(left + done, right + done, n, &m_float[at]);
    } else {
      StorePcm(left + done, right + done, n, &m_int[at]);
    }
    done += n;
    m_pending += n;
    if (m_pending == kChunkFrames) Flush();
  }
}

// Interleaves the samples as they are and counts what lies beyond full scale or is not finite.
void AudioWriter::StoreFloat(const float* left, const float* right, int64_t count, float* out) {
  float peak = static_cast<float>(m_peak);
  for (int64_t i = 0; i < count; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  for (int64_t i = 0; i < 2 * count; ++i) {
    const float magnitude = std::fabs(out[i]);
    if (magnitude <= 1.0f) {
      peak = std::max(peak, magnitude);
    } else if (std::isfinite(magnitude)) {
      peak = std::max(peak, magnitude);
      ++m_over;
    } else {
      ++m_non_finite;
    }
  }
  m_peak = peak;
}

// Rounds to the nearest step (ties to even), no dither, holding values beyond full scale at its
// limit; NaN and infinities become 0. libsndfile keeps the top bits of each int sample.
void AudioWriter::StorePcm(const float* left, const float* right, int64_t count, int* out) {
  const int bits = m_format.samples == SampleFormat::kPcm16 ? 16 : 24;
  const double scale = std::ldexp(1.0, bits - 1);
  const double top = scale - 1.0;
  const int shift = 32 - bits;
  for (int64_t i = 0; i < 2 * count; ++i) {
    const float x = (i % 2 == 0 ? left : right)[i / 2];
    if (!std::isfinite(x)) {
      ++m_non_finite;
      out[i] = 0;
      continue;
    }
    m_peak = std::max(m_peak, std::fabs(static_cast<double>(x)));
    double v = std::nearbyint(static_cast<double>(x) * scale);
    if (v > top || v < -scale) {
      v = std::clamp(v, -scale, top);
      ++m_over;
    }
    out[i] = static_cast<int>(static_cast<unsigned>(static_cast<int>(v)) << shift);
  }
}

void AudioWriter::Flush() {
  if (m_pending == 0) return;
  if (m_own_wav) {
    // Little-endian samples as libsndfile would write them: floats as they are, PCM from the
    // top bits of each int.
    const size_t count = static_cast<size_t>(2 * m_pending);
    bool ok = true;
    if (m_int.empty()) {
      ok = WriteAll(m_sink.fd, m_float.data(), count * sizeof(float));
    } else {
      const size_t width = m_format.samples == SampleFormat::kPcm16 ? 2 : 3;
      std::vector<uint8_t>& bytes = m_bytes;
      bytes.resize(count * width);
      for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(m_int[i]);
        for (size_t b = 0; b < width; ++b) {
          bytes[i * width + b] = static_cast<uint8_t>(v >> (8 * (4 - width + b)));
        }
      }
      ok = WriteAll(m_sink.fd, bytes.data(), bytes.size());
    }
    if (!ok) {
      m_sink.error = errno;
      Fail();
    }
    m_pending = 0;
    return;
  }
  const sf_count_t written = m_int.empty() ? sf_writef_float(m_file, m_float.data(), m_pending)
                                           : sf_writef_int(m_file, m_int.data(), m_pending);
  if (written != m_pending || m_sink.error != 0 || (m_copier && m_copier->WriteError() != 0)) {
    Fail();
  }
  m_pending = 0;
}

void AudioWriter::Commit() {
  Flush();
  if (m_own_wav) {
    if (m_stream_fd >= 0 && close(std::exchange(m_stream_fd, -1)) != 0) {
      m_sink.error = errno;
      Fail();
    }
    return;
  }
  const int result = CloseStream();
  if (m_sink.error != 0) Fail();
  if (result != 0) {
    throw UsageError{"cannot write " + Quoted(m_path) + ": " +
                     PlainReason(sf_error_number(result))};
  }
  if (!m_temp) return;
  if (m_format.major == SF_FORMAT_RF64 || m_format.major == SF_FORMAT_WAV) {
    if (const int error = TidyWavHeader(m_temp->Descriptor()); error != 0) {
      m_sink.error = error;
      Fail();
    }
  }
  m_temp->Commit();
}

}  // namespace quillmoor::cli

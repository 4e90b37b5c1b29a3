#include "cli/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/controls.h"

namespace quillmoor::cli {

namespace {

// Temporary files to remove if the process is interrupted. The handler only unlinks.
constexpr int kTempSlots = 8;
constexpr size_t kTempPathMax = 4096;
std::array<char[kTempPathMax], kTempSlots> g_temp_paths{};
std::array<volatile sig_atomic_t, kTempSlots> g_temp_used{};

extern "C" void RemoveTempFiles(int signal_number) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_temp_used[static_cast<size_t>(i)]) unlink(g_temp_paths[static_cast<size_t>(i)]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

int RegisterTemp(const std::string& path) {
  static const bool installed = [] {
    std::signal(SIGINT, RemoveTempFiles);
    std::signal(SIGTERM, RemoveTempFiles);
    return true;
  }();
  (void)installed;
  if (path.size() >= kTempPathMax) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    const auto slot = static_cast<size_t>(i);
    if (g_temp_used[slot]) continue;
    std::memcpy(g_temp_paths[slot], path.c_str(), path.size() + 1);
    g_temp_used[slot] = 1;
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) g_temp_used[static_cast<size_t>(slot)] = 0;
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

}  // namespace

const char* FormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float:
      return "32-bit float";
    case SampleFormat::Pcm16:
      return "16-bit PCM";
    case SampleFormat::Pcm24:
      return "24-bit PCM";
  }
  return "?";
}

TempFile::TempFile(const std::string& target) : m_target(target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw UsageError{"cannot write " + Quoted(target) + ": it is a directory"};
  }
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + base + ".XXXXXX";
  m_fd = mkstemp(pattern.data());
  if (m_fd < 0) {
    throw UsageError{"cannot write " + Quoted(target) + ": " + std::strerror(errno)};
  }
  m_path = pattern;
  m_slot = RegisterTemp(m_path);
}

TempFile::~TempFile() {
  if (m_fd >= 0) close(m_fd);
  if (!m_committed && !m_path.empty()) unlink(m_path.c_str());
  UnregisterTemp(m_slot);
}

int TempFile::ReleaseDescriptor() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void TempFile::Commit() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  // mkstemp creates the file readable by its owner only; give it the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(m_path.c_str(), 0666 & ~mask);
  if (std::rename(m_path.c_str(), m_target.c_str()) != 0) {
    throw UsageError{"cannot write " + Quoted(m_target) + ": " + std::strerror(errno)};
  }
  m_committed = true;
  UnregisterTemp(m_slot);
}

AudioReader::AudioReader(const std::string& path, int channel) : m_path(path), m_channel(channel) {
  m_file = sf_open(path.c_str(), SFM_READ, &m_info);
  if (m_file == nullptr) {
    std::string why = sf_strerror(nullptr);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    // libsndfile prefixes the system's reason; the reason alone reads better.
    const std::string system_prefix = "System error : ";
    if (why.rfind(system_prefix, 0) == 0) why.erase(0, system_prefix.size());
    throw UsageError{"cannot read input " + Quoted(path) + ": " + why};
  }
  if (channel < 0 || channel > m_info.channels) {
    sf_close(m_file);
    m_file = nullptr;
    throw UsageError{"--channel " + std::to_string(channel) + ": " + Quoted(path) + " has " +
                     std::to_string(m_info.channels) + " channel" +
                     (m_info.channels == 1 ? "" : "s")};
  }
}

AudioReader::~AudioReader() {
  if (m_file != nullptr) sf_close(m_file);
}

int64_t AudioReader::Read(float* mono, int64_t count) {
  const auto channels = static_cast<size_t>(m_info.channels);
  m_frames.resize(static_cast<size_t>(count) * channels);
  const sf_count_t got = sf_readf_float(m_file, m_frames.data(), count);
  if (got < 0) throw UsageError{"cannot read input " + Quoted(m_path) + ": " + sf_strerror(m_file)};
  for (sf_count_t f = 0; f < got; ++f) {
    const float* frame = &m_frames[static_cast<size_t>(f) * channels];
    if (m_channel > 0) {
      mono[f] = frame[m_channel - 1];
    } else {
      double sum = 0.0;
      for (size_t c = 0; c < channels; ++c) sum += static_cast<double>(frame[c]);
      mono[f] = static_cast<float>(sum / static_cast<double>(channels));
    }
  }
  return got;
}

WavWriter::WavWriter(const std::string& path, int sample_rate, SampleFormat format)
    : m_path(path), m_format(format), m_temp(path) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (format == SampleFormat::Float   ? SF_FORMAT_FLOAT
                                 : format == SampleFormat::Pcm16 ? SF_FORMAT_PCM_16
                                                                 : SF_FORMAT_PCM_24);
  m_file = sf_open_fd(m_temp.ReleaseDescriptor(), SFM_WRITE, &info, SF_TRUE);
  if (m_file == nullptr) {
    throw UsageError{"cannot write " + Quoted(path) + ": " + sf_strerror(nullptr)};
  }
}

WavWriter::~WavWriter() {
  if (m_file != nullptr) sf_close(m_file);
}

void WavWriter::Write(const float* left, const float* right, int64_t count) {
  const auto n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) {
    m_peak = std::max({m_peak, std::fabs(static_cast<double>(left[i])),
                       std::fabs(static_cast<double>(right[i]))});
  }
  sf_count_t written = 0;
  if (m_format == SampleFormat::Float) {
    m_float.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      m_float[2 * i] = left[i];
      m_float[2 * i + 1] = right[i];
    }
    written = sf_writef_float(m_file, m_float.data(), count);
  } else {
    // Round to the nearest step (ties to even), no dither; hold values beyond full scale at
    // its limit and count them. libsndfile keeps the top bits of each int sample.
    const int bits = m_format == SampleFormat::Pcm16 ? 16 : 24;
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1.0;
    const int shift = 32 - bits;
    m_int.resize(2 * n);
    for (size_t i = 0; i < 2 * n; ++i) {
      const float x = (i % 2 == 0 ? left : right)[i / 2];
      double v = std::nearbyint(static_cast<double>(x) * scale);
      if (std::isnan(v)) {
        v = 0.0;
        ++m_clipped;
      } else if (v > top) {
        v = top;
        ++m_clipped;
      } else if (v < -scale) {
        v = -scale;
        ++m_clipped;
      }
      m_int[i] = static_cast<int>(static_cast<unsigned>(static_cast<int>(v)) << shift);
    }
    written = sf_writef_int(m_file, m_int.data(), count);
  }
  if (written != count) {
    throw UsageError{"cannot write " + Quoted(m_path) + ": " + sf_strerror(m_file)};
  }
}

void WavWriter::Commit() {
  const int result = sf_close(m_file);
  m_file = nullptr;
  if (result != 0) {
    throw UsageError{"cannot write " + Quoted(m_path) + ": " + sf_error_number(result)};
  }
  m_temp.Commit();
}

}  // namespace quillmoor::cli

#include "cli/audio_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "cli/controls.h"
#include "cli/wav_header.h"

namespace quillmoor::cli {

namespace {

// libsndfile keeps the reason of a failed open in one place for the whole process: renders on
// other threads hold this from an open until its reason is read.
std::mutex g_open_lock;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// libsndfile's reason in plain words: without its "System error : " prefix (the system's
// reason reads better alone) and its closing full stop.
std::string PlainReason(std::string why) {
  while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
  const std::string system_prefix = "System error : ";
  if (why.rfind(system_prefix, 0) == 0) why.erase(0, system_prefix.size());
  // Its phrase for a header that names a rate, channel count or sample format of 0.
  if (why.find("SF_INFO struct incomplete") != std::string::npos) {
    return "its header gives no sample rate, channel count or sample format";
  }
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The containers libsndfile writes, by the extension it gives them, and a few other common
// spellings.
struct Container {
  std::string extension;
  int major;
  std::string name;
};
std::vector<Container> Containers() {
  std::vector<Container> out;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
    std::string name = info.name;
    name = name.substr(0, name.find(" ("));  // "FLAC (Free Lossless Audio Codec)" -> "FLAC"
    out.push_back({info.extension, info.format, name});
  }
  for (const auto& [alias, extension] : {std::pair<const char*, const char*>{"aif", "aiff"},
                                         {"aifc", "aiff"},
                                         {"ogg", "oga"},
                                         {"mp3", "m1a"}}) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].extension == extension) {
        out.push_back({alias, out[i].major, out[i].name});
        break;
      }
    }
  }
  return out;
}

// The samples a container holds when --format does not say: float where it can, else the
// deepest PCM, else its own coding (Vorbis in Ogg, layer III in MPEG).
constexpr int kCodedSubtypes[] = {SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_OPUS};

bool Holds(int major, int subtype, int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = major | subtype;
  return sf_format_check(&info) != 0;
}

// The header's promised length, from libsndfile's description of the header: for a WAV or AIFF
// file whose data chunk claims more than the file holds, libsndfile notes "data : CLAIMED
// (should be HELD)" and reads what is there. Sizes of 0 or near 2^31 and beyond are the
// placeholders of streaming writers, not promises.
int64_t PromisedFrames(SNDFILE* file, const SF_INFO& info) {
  std::vector<char> log(16384);
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  const std::string text(log.data());
  for (const char* tag : {"\ndata : ", "\nSSND : "}) {
    const auto at = text.find(tag);
    if (at == std::string::npos) continue;
    const char* line = text.c_str() + at + std::strlen(tag);
    char* end = nullptr;
    const double claimed = std::strtod(line, &end);
    if (claimed <= 0.0 || claimed >= 0x7FFF0000) return -1;
    const std::string rest(end, std::strcspn(end, "\n"));
    const auto should = rest.find("(should be ");
    if (should == std::string::npos) break;
    const double held = std::strtod(rest.c_str() + should + 11, nullptr);
    if (held <= 0.0) return -1;
    return static_cast<int64_t>(std::llround(static_cast<double>(info.frames) * claimed / held));
  }
  // No chunk sizes to go by: the frame count, where it is one.
  constexpr int64_t kNoLength = int64_t{1} << 40;
  return info.frames > 0 && info.frames < kNoLength ? info.frames : -1;
}

}  // namespace

std::string OutputFormat::Samples() const {
  switch (samples) {
    case SampleFormat::kFloat:
      return "32-bit float";
    case SampleFormat::kPcm16:
      return "16-bit PCM";
    case SampleFormat::kPcm24:
      return "24-bit PCM";
    case SampleFormat::kCoded:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = subtype;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info);
  return info.name != nullptr ? info.name : "coded";
}

std::string OutputFormat::Describe() const {
  std::string container = "?";
  for (const Container& c : Containers()) {
    if (c.major == (rf64_when_large ? SF_FORMAT_WAV : major)) {
      container = c.name;
      break;
    }
  }
  return container + ", " + Samples();
}

OutputFormat ChooseOutputFormat(const std::string& path, const std::string& format,
                                int sample_rate) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  const std::string extension =
      dot == std::string::npos || (slash != std::string::npos && dot < slash)
          ? ""
          : Lower(path.substr(dot + 1));
  const std::vector<Container> containers = Containers();
  const Container* container = nullptr;
  for (const Container& c : containers) {
    if (c.extension == extension) {
      container = &c;
      break;
    }
  }
  if (container == nullptr) {
    const std::string what =
        extension.empty() ? "a name without an extension" : "the extension ." + extension;
    throw UsageError{"cannot write " + Quoted(path) + ": " + what +
                     " names no container this tool writes (for example .wav, .flac, .aiff, "
                     ".ogg, .w64, .rf64)"};
  }
  OutputFormat out;
  out.major = container->major;
  if (out.major == SF_FORMAT_WAV) {
    out.major = SF_FORMAT_RF64;
    out.rf64_when_large = true;
  }
  struct Choice {
    const char* name;
    SampleFormat samples;
    int subtype;
  };
  const Choice choices[] = {{"float", SampleFormat::kFloat, SF_FORMAT_FLOAT},
                            {"pcm24", SampleFormat::kPcm24, SF_FORMAT_PCM_24},
                            {"pcm16", SampleFormat::kPcm16, SF_FORMAT_PCM_16}};
  for (const Choice& choice : choices) {
    if (!format.empty() && format != choice.name) continue;
    if (Holds(out.major, choice.subtype, sample_rate)) {
      out.samples = choice.samples;
      out.subtype = choice.subtype;
      return out;
    }
    if (!format.empty()) {
      throw UsageError{"--format " + format + ": a " + container->name + " file (" + Quoted(path) +
                       ") cannot hold " + OutputFormat{0, 0, choice.samples}.Samples() +
                       " samples at " + std::to_string(sample_rate) + " Hz"};
    }
  }
  if (format.empty()) {
    for (int subtype : kCodedSubtypes) {
      if (!Holds(out.major, subtype, sample_rate)) continue;
      out.samples = SampleFormat::kCoded;
      out.subtype = subtype;
      return out;
    }
  }
  throw UsageError{"cannot write " + Quoted(path) + ": libsndfile writes no " + container->name +
                   " file of stereo at " + std::to_string(sample_rate) + " Hz" +
                   (format.empty() ? "" : " with --format " + format)};
}

AudioReader::AudioReader(const std::string& path, int channel) : m_path(path), m_channel(channel) {
  struct stat st {};
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw UsageError{"cannot read input " + Quoted(path) + ": it is a directory"};
  }
  {
    const std::lock_guard<std::mutex> lock(g_open_lock);
    m_file = sf_open(path.c_str(), SFM_READ, &m_info);  // "-" is standard input
    if (m_file == nullptr) {
      throw UsageError{"cannot read input " + Quoted(path) + ": " +
                       PlainReason(sf_strerror(nullptr))};
    }
  }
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
}

int64_t AudioReader::Frames() const {
  return m_info.seekable ? m_info.frames : -1;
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

AudioWriter::AudioWriter(const std::string& path, int sample_rate, const OutputFormat& format)
    : m_path(path), m_format(format), m_temp(path) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = format.major | format.subtype;
  {
    const std::lock_guard<std::mutex> lock(g_open_lock);
    m_file = sf_open_fd(m_temp.ReleaseDescriptor(), SFM_WRITE, &info, SF_TRUE);
    if (m_file == nullptr) {
      throw UsageError{"cannot write " + Quoted(path) + ": " + PlainReason(sf_strerror(nullptr))};
    }
  }
  // A PEAK chunk carries the time of writing; without it two renders give the same bytes.
  sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (format.rf64_when_large) sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  const size_t chunk = 2 * static_cast<size_t>(kChunkFrames);
  if (format.samples == SampleFormat::kPcm16 || format.samples == SampleFormat::kPcm24) {
    m_int.resize(chunk);
  } else {
    m_float.resize(chunk);
  }
}

AudioWriter::~AudioWriter() {
  if (m_file != nullptr) sf_close(m_file);
}

void AudioWriter::Fail() const {
  throw UsageError{"cannot write " + Quoted(m_path) + ": " + PlainReason(sf_strerror(m_file))};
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
  const sf_count_t written = m_int.empty() ? sf_writef_float(m_file, m_float.data(), m_pending)
                                           : sf_writef_int(m_file, m_int.data(), m_pending);
  if (written != m_pending) Fail();
  m_pending = 0;
}

void AudioWriter::Commit() {
  Flush();
  const int result = sf_close(m_file);
  m_file = nullptr;
  if (result != 0) {
    throw UsageError{"cannot write " + Quoted(m_path) + ": " +
                     PlainReason(sf_error_number(result))};
  }
  if (m_format.major == SF_FORMAT_RF64 || m_format.major == SF_FORMAT_WAV) {
    TidyWavHeader(m_temp.Path());
  }
  m_temp.Commit();
}

}  // namespace quillmoor::cli

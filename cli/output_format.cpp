#include "cli/output_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cli/controls.h"
#include "cli/sound_io.h"

namespace quillmoor::cli {

namespace {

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

// A file in memory, for trying out what a container stores.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  sf_count_t at = 0;
};
sf_count_t MemoryLength(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}
sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? m->at
                                               : static_cast<sf_count_t>(m->bytes.size());
  if (base + offset < 0) return -1;
  m->at = base + offset;
  return m->at;
}
sf_count_t MemoryRead(void* data, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes.size());
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->at));
  std::memcpy(data, m->bytes.data() + m->at, static_cast<size_t>(n));
  m->at += n;
  return n;
}
sf_count_t MemoryWrite(const void* data, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto end = static_cast<size_t>(m->at + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->at, data, static_cast<size_t>(count));
  m->at += count;
  return count;
}
sf_count_t MemoryTell(void* user) {
  return static_cast<MemoryFile*>(user)->at;
}
SF_VIRTUAL_IO g_memory_io = {MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};

// The sample rate a short file of this format reads back with: some containers store the rate
// in fewer bits, or as a period, and would change it. -1 when libsndfile refuses to write it
// (its reason in `refused`, empty when it writes nothing without one), 0 when it cannot be
// read back (libsndfile then refuses the real
// file with its own reason).
int RateReadBack(int major, int subtype, int sample_rate, std::string* refused = nullptr) {
  MemoryFile memory;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = major | subtype;
  SNDFILE* out =
      OpenLocked([&] { return sf_open_virtual(&g_memory_io, SFM_WRITE, &info, &memory); }, refused);
  if (out == nullptr) return -1;
  const std::vector<float> silence(2 * 4096, 0.0f);
  const sf_count_t written = sf_writef_float(out, silence.data(), 4096);
  sf_close(out);
  if (written != 4096) {
    if (refused != nullptr) refused->clear();  // an encoder that takes no such rate says nothing
    return -1;
  }
  memory.at = 0;
  SF_INFO back{};
  SNDFILE* in = OpenLocked([&] { return sf_open_virtual(&g_memory_io, SFM_READ, &back, &memory); });
  if (in == nullptr) return 0;
  sf_close(in);
  return back.samplerate;
}

// Where libsndfile's writer of this format refuses a rate with no reason of its own (its
// Vorbis encoder above about 200 kHz): the range of rates it takes on the side of
// `sample_rate`, found between it and a rate it takes, as "up to N Hz" or "from N Hz"; empty
// when it takes neither reference rate.
std::string AcceptedRates(int major, int subtype, int sample_rate) {
  const auto takes = [&](int rate) { return RateReadBack(major, subtype, rate) >= 0; };
  for (const int reference : {44100, 8000}) {
    if (!takes(reference)) continue;
    int good = reference, bad = sample_rate;  // taken, refused
    while (std::abs(static_cast<int64_t>(bad) - good) > 1) {
      const int middle = static_cast<int>((static_cast<int64_t>(good) + bad) / 2);
      (takes(middle) ? good : bad) = middle;
    }
    return (sample_rate > good ? "up to " : "from ") + std::to_string(good) + " Hz";
  }
  return "";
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

OutputFormat ChooseOutputFormat(const std::string& path, const std::string& format, int sample_rate,
                                const std::string& type) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                              ? ""
                              : Lower(path.substr(dot + 1));
  if (path == "-") extension = "wav";
  if (!type.empty()) extension = Lower(type);
  const std::vector<Container> containers = Containers();
  const Container* container = nullptr;
  for (const Container& c : containers) {
    if (c.extension == extension) {
      container = &c;
      break;
    }
  }
  if (container == nullptr && !type.empty()) {
    throw UsageError{"--type " + type +
                     ": names no container this tool writes (for example wav, flac, aiff, ogg, "
                     "w64, rf64)"};
  }
  if (container == nullptr) {
    const std::string what =
        extension.empty() ? "a name without an extension" : "the extension ." + extension;
    throw UsageError{"cannot write " + Quoted(path) + ": " + what +
                     " names no container this tool writes (for example .wav, .flac, .aiff, "
                     ".ogg, .w64, .rf64; or name one with --type)"};
  }
  const auto held = [&](const OutputFormat& out) {
    std::string refused;
    const int back = RateReadBack(out.major, out.subtype, sample_rate, &refused);
    if (back < 0 && (refused.empty() || refused == "format not recognised")) {
      // A writer that refuses with no reason of its own ("format not recognised" is libsndfile's
      // word for any refusal).
      const std::string rates = AcceptedRates(out.major, out.subtype, sample_rate);
      if (!rates.empty()) {
        throw UsageError{"cannot write " + Quoted(path) + ": " + out.Describe() +
                         " takes sample rates " + rates + ", not " + std::to_string(sample_rate) +
                         " Hz; choose another container"};
      }
    }
    if (back > 0 && back != sample_rate) {
      throw UsageError{"cannot write " + Quoted(path) + ": " + container->name +
                       " files cannot hold a sample rate of " + std::to_string(sample_rate) +
                       " Hz (it would read back as " + std::to_string(back) +
                       " Hz); choose another container"};
    }
    return out;
  };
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
      return held(out);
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
      return held(out);
    }
  }
  throw UsageError{"cannot write " + Quoted(path) + ": libsndfile writes no " + container->name +
                   " file of stereo at " + std::to_string(sample_rate) + " Hz" +
                   (format.empty() ? "" : " with --format " + format)};
}

}  // namespace quillmoor::cli

#include "cli/audio_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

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
std::string SystemReason(int error) {
  return PlainReason(std::strerror(error));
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

// A size in a header that promises nothing: 0 or near 2^31 and beyond are the placeholders of
// streaming writers.
bool Placeholder(double size) {
  return size <= 0.0 || size >= 0x7FFF0000;
}

// The bytes of one frame of the file's samples, or 0 where they are coded.
int FrameBytes(const SF_INFO& info) {
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return info.channels;
    case SF_FORMAT_PCM_16:
      return 2 * info.channels;
    case SF_FORMAT_PCM_24:
      return 3 * info.channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4 * info.channels;
    case SF_FORMAT_DOUBLE:
      return 8 * info.channels;
    default:
      return 0;
  }
}

// The header's promised length, from libsndfile's description of the header. Samples coded in
// blocks (ADPCM) promise whole blocks of the data chunk. A frame count (a WAV's "fact" chunk,
// an AIFF's "COMM", an RF64's "ds64") is the promise itself. Otherwise
// a chunk that claims more than the file holds, which libsndfile notes as "CLAIMED (should be
// HELD)": the data chunk (frames in proportion), or the whole file (the missing bytes in
// frames).
int64_t PromisedFrames(SNDFILE* file, const SF_INFO& info) {
  std::vector<char> log(16384);
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  std::istringstream lines(log.data());
  std::string line;
  int64_t counted = -1;
  double claimed_data = -1.0, held_data = -1.0, missing = -1.0;
  double block_align = 0.0, block_frames = 0.0;  // ADPCM: bytes and frames of each block
  while (std::getline(lines, line)) {
    const auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    key = Lower(key);
    const char* value = line.c_str() + colon + 3;
    char* end = nullptr;
    const double claimed = std::strtod(value, &end);
    if (end == value) continue;
    if (key == "block align") block_align = claimed;
    if (key == "samples/block") block_frames = claimed;
    if (key == "frames") {
      if (counted < 0 && !Placeholder(claimed)) counted = static_cast<int64_t>(claimed);
      continue;
    }
    const auto should = line.find("(should be ");
    const bool data = key == "data" || key == "data size" || key == "ssnd";
    if (data && claimed_data < 0.0) {
      claimed_data = claimed;
      if (should != std::string::npos) held_data = std::strtod(line.c_str() + should + 11, nullptr);
    }
    if ((key == "riff" || key == "form" || key == "rf64" || key == "riff size") &&
        should != std::string::npos && missing < 0.0 && !Placeholder(claimed)) {
      missing = claimed - std::strtod(line.c_str() + should + 11, nullptr);
    }
  }
  if (claimed_data >= 0.0 && Placeholder(claimed_data)) return -1;
  if (block_align > 0.0 && block_frames > 0.0 && claimed_data > 0.0) {
    return static_cast<int64_t>(std::ceil(claimed_data / block_align) * block_frames);
  }
  if (counted >= 0) return counted;
  if (held_data > 0.0) {
    return static_cast<int64_t>(
        std::llround(static_cast<double>(info.frames) * claimed_data / held_data));
  }
  if (missing > 0.0 && FrameBytes(info) > 0) {
    return info.frames + std::llround(missing / FrameBytes(info));
  }
  // No sizes to go by: the frame count, where it is one.
  constexpr int64_t kNoLength = int64_t{1} << 40;
  return info.frames > 0 && info.frames < kNoLength ? info.frames : -1;
}

// Writes all of `size` bytes, through interruptions; false with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until `size` bytes or the end; the count read, or -1 with errno set.
ssize_t ReadFully(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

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
// in fewer bits, or as a period, and would change it. 0 when it cannot be tried (libsndfile
// then refuses the real file with its own reason).
int RateReadBack(int major, int subtype, int sample_rate) {
  MemoryFile memory;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = major | subtype;
  SNDFILE* out =
      OpenLocked([&] { return sf_open_virtual(&g_memory_io, SFM_WRITE, &info, &memory); });
  if (out == nullptr) return 0;
  const std::vector<float> silence(2 * 4096, 0.0f);
  sf_writef_float(out, silence.data(), 4096);
  sf_close(out);
  memory.at = 0;
  SF_INFO back{};
  SNDFILE* in = OpenLocked([&] { return sf_open_virtual(&g_memory_io, SFM_READ, &back, &memory); });
  if (in == nullptr) return 0;
  sf_close(in);
  return back.samplerate;
}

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

// Bytes from one descriptor to another on a thread of its own, `head` first: between a stream
// and the pipe libsndfile reads or writes. A write that fails is recorded; with `drain`, what
// follows is still read (so that the other side never waits on a full pipe), else the copy
// stops. The thread takes no signals: they reach the main thread, whose handlers clean up.
class ByteCopy {
 public:
  ByteCopy(int from, int to, std::vector<uint8_t> head, bool drain) : m_state(new State) {
    m_state->from = from;
    m_state->to = to;
    m_state->head = std::move(head);
    m_state->drain = drain;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m_thread = std::thread([state = m_state] { state->Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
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
    void Run() {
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
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

namespace {}  // namespace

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
    const int back = RateReadBack(out.major, out.subtype, sample_rate);
    if (back != 0 && back != sample_rate) {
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

AudioReader::AudioReader(const std::string& path, int channel) : m_path(path), m_channel(channel) {
  struct stat st {};
  const bool standard_input = path == "-";
  if (standard_input ? fstat(STDIN_FILENO, &st) != 0 : stat(path.c_str(), &st) != 0) {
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
    // "-" is standard input
    m_file = OpenLocked([&] { return sf_open(path.c_str(), SFM_READ, &m_info); }, &m_open_error);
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
  head.resize(static_cast<size_t>(got));
  const auto starts = [&](const char* magic, size_t at = 0) {
    const size_t n = std::strlen(magic);
    return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
  };
  const bool wav = (starts("RIFF") || starts("RIFX")) && starts("WAVE", 8);
  const bool streams = wav || starts("FORM") || starts(".snd") || starts("riff") || starts("OggS");
  if (wav) {
    // Up to the data chunk: a size of 0 there is a writer's way of saying "unknown", and the
    // stream is read to its end, as for the placeholder 0xFFFFFFFF.
    const bool little = starts("RIFF");
    const auto size_at = [&](size_t at) {
      const uint8_t* p = head.data() + at;
      return little ? static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24)
                    : static_cast<uint32_t>(p[3] | p[2] << 8 | p[1] << 16 | p[0] << 24);
    };
    constexpr size_t kHeaderLimit = size_t{1} << 20;
    for (size_t at = 12; head.size() == at && at < kHeaderLimit;) {
      head.resize(at + 8);
      const ssize_t id = ReadFully(fd, head.data() + at, 8);
      if (id != 8) {
        head.resize(at + static_cast<size_t>(std::max<ssize_t>(id, 0)));  // keep every byte
        break;
      }
      const uint32_t size = size_at(at + 4);
      if (starts("data", at)) {
        if (size == 0) std::memset(head.data() + at + 4, 0xFF, 4);
        break;
      }
      const size_t body = size + (size & 1);
      if (body > kHeaderLimit) break;
      head.resize(at + 8 + body);
      const ssize_t n = ReadFully(fd, head.data() + at + 8, body);
      head.resize(at + 8 + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      at += 8 + body;
    }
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

// Audio files on disk: reading one channel (or the mix) of anything libsndfile reads, and
// writing a stereo WAV through a temporary file beside the target that replaces it only when
// the whole file is written.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::cli {

enum class SampleFormat { Float, Pcm16, Pcm24 };
const char* FormatName(SampleFormat format);

// A file name beside `target` that nothing else uses, created empty. It is removed again by the
// destructor (and on SIGINT/SIGTERM) unless Commit renamed it onto the target.
class TempFile {
 public:
  explicit TempFile(const std::string& target);  // throws UsageError
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return m_path; }
  // The open descriptor; the caller takes it over.
  int ReleaseDescriptor();
  void Commit();  // throws UsageError

 private:
  std::string m_target;
  std::string m_path;
  int m_fd = -1;
  int m_slot = -1;
  bool m_committed = false;
};

class AudioReader {
 public:
  // `channel`: 0 for the mix of all channels, else 1 to the number of channels.
  AudioReader(const std::string& path, int channel);  // throws UsageError
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  int SampleRate() const { return m_info.samplerate; }
  int Channels() const { return m_info.channels; }
  int64_t Frames() const { return m_info.frames; }
  // Reads up to `count` frames of the chosen channel (or the mix); returns the number read.
  int64_t Read(float* mono, int64_t count);

 private:
  std::string m_path;
  SNDFILE* m_file = nullptr;
  SF_INFO m_info{};
  int m_channel = 0;
  std::vector<float> m_frames;
};

class WavWriter {
 public:
  WavWriter(const std::string& path, int sample_rate, SampleFormat format);  // throws
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void Write(const float* left, const float* right, int64_t count);  // throws UsageError
  // Closes the file and puts it in place of the target.
  void Commit();
  // Samples outside the integer range, held at its limit (PCM formats only), and the largest
  // magnitude written.
  int64_t Clipped() const { return m_clipped; }
  double Peak() const { return m_peak; }

 private:
  std::string m_path;
  SampleFormat m_format;
  TempFile m_temp;
  SNDFILE* m_file = nullptr;
  std::vector<float> m_float;
  std::vector<int> m_int;
  int64_t m_clipped = 0;
  double m_peak = 0.0;
};

}  // namespace quillmoor::cli

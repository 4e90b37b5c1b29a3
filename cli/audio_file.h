// Audio files on disk: reading one channel (or the mix) of anything libsndfile reads, from a
// file or a stream, and writing a stereo file in the container its name asks for, through a
// temporary file beside the target that replaces it only when the whole file is written.
//
// Both sides move audio in large chunks, whatever block size the module runs with.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/temp_file.h"

namespace quillmoor::cli {

// Frames moved per read or write call; a file of many channels is read in fewer frames at a
// time, so that a chunk holds at most kChunkSamples samples.
inline constexpr int64_t kChunkFrames = 65536;
inline constexpr int64_t kChunkSamples = int64_t{1} << 20;

// What an output file holds: the container (from the file name) and its samples.
enum class SampleFormat { kFloat, kPcm16, kPcm24, kCoded };
struct OutputFormat {
  int major = SF_FORMAT_WAV;  // libsndfile's container
  int subtype = SF_FORMAT_FLOAT;
  SampleFormat samples = SampleFormat::kFloat;
  // A WAV that may grow past what its 32-bit sizes describe: written as RF64, made a plain WAV
  // again at the end if it fits.
  bool rf64_when_large = false;
  std::string Samples() const;   // "32-bit float"
  std::string Describe() const;  // "WAV, 32-bit float"
};

// The container named by the extension of `path` (.wav, .flac, .aiff, .ogg, ... whatever
// libsndfile writes) and the samples named by `format` ("float", "pcm16", "pcm24"; empty: the
// best the container holds). Throws UsageError for a container libsndfile cannot write, or
// samples it cannot hold.
OutputFormat ChooseOutputFormat(const std::string& path, const std::string& format,
                                int sample_rate);

class AudioReader {
 public:
  // `path`: a file, or "-" for standard input. `channel`: 0 for the mix of all channels, else 1
  // to the number of channels.
  AudioReader(const std::string& path, int channel);  // throws UsageError
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  int SampleRate() const { return m_info.samplerate; }
  int Channels() const { return m_info.channels; }
  // The length, or -1 for a stream, whose header cannot be trusted (a streaming writer puts a
  // placeholder there): a stream is read until it ends.
  int64_t Frames() const;
  // Reads up to `count` frames of the chosen channel (or the mix); returns the number read, 0
  // at the end.
  int64_t Read(float* mono, int64_t count);  // throws UsageError

  // Once read to the end: the length the header promised when the file held less, else -1.
  int64_t TruncatedFrom() const;

 private:
  bool Refill();

  std::string m_path;
  SNDFILE* m_file = nullptr;
  SF_INFO m_info{};
  int m_channel = 0;
  int64_t m_promised = -1;  // frames the header promised, -1 when it names no length
  int64_t m_read = 0;
  bool m_ended = false;
  std::vector<float> m_chunk;  // interleaved frames read ahead
  int64_t m_chunk_frames = 0, m_chunk_used = 0;
};

class AudioWriter {
 public:
  AudioWriter(const std::string& path, int sample_rate, const OutputFormat& format);  // throws
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void Write(const float* left, const float* right, int64_t count);  // throws UsageError
  // Writes what is left, closes the file and puts it in place of the target.
  void Commit();  // throws UsageError

  // Samples beyond full scale (held at the limit in PCM, kept in float), NaN or infinite
  // samples (written as 0 in PCM), and the largest finite magnitude written.
  int64_t OverFullScale() const { return m_over; }
  int64_t NonFinite() const { return m_non_finite; }
  double Peak() const { return m_peak; }

 private:
  void StoreFloat(const float* left, const float* right, int64_t count, float* out);
  void StorePcm(const float* left, const float* right, int64_t count, int* out);
  void Flush();
  [[noreturn]] void Fail() const;

  std::string m_path;
  OutputFormat m_format;
  TempFile m_temp;
  SNDFILE* m_file = nullptr;
  std::vector<float> m_float;  // interleaved frames waiting to be written
  std::vector<int> m_int;
  int64_t m_pending = 0;
  int64_t m_over = 0;
  int64_t m_non_finite = 0;
  double m_peak = 0.0;
};

}  // namespace quillmoor::cli

// Audio files on disk: reading one channel (or the mix) of anything libsndfile reads, from a
// file or a stream, and writing a stereo file in the container its name asks for, through a
// temporary file beside the target that replaces it only when the whole file is written, or
// into a stream (standard output, a FIFO) as it is rendered.
//
// Both sides move audio in large chunks, whatever block size the module runs with, and every
// write is checked: a full disk is reported with the system's reason, whatever the format.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/output_format.h"
#include "cli/temp_file.h"

namespace quillmoor::cli {

class ByteCopy;  // bytes from one descriptor to another, on a thread of its own

// Frames moved per read or write call; a file of many channels is read in fewer frames at a
// time, so that a chunk holds at most kChunkSamples samples.
inline constexpr int64_t kChunkFrames = 65536;
inline constexpr int64_t kChunkSamples = int64_t{1} << 20;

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
  // Whether the file ends before its stream does (an Ogg file cut short), where the header
  // promises no length.
  bool CutShort() const { return m_cut_short; }
  // The data size of a WAV file's header that holds no frame, when the frames after it were
  // read to the end of the file; else -1.
  int64_t UnsizedData() const { return m_unsized; }

 private:
  bool Refill();
  void OpenStream(int fd);
  void CheckFile(int fd);  // throws UsageError

  std::string m_path;
  std::string m_open_error;          // libsndfile's reason when it cannot open the input
  int m_stream_fd = -1;              // a FIFO or device opened here
  std::unique_ptr<ByteCopy> m_feed;  // a stream: its first bytes, looked at, then the rest
  SNDFILE* m_file = nullptr;
  SF_INFO m_info{};
  int m_channel = 0;
  int64_t m_promised = -1;  // frames the header promised, -1 when it names no length
  int64_t m_unsized = -1;   // a WAV file's data size that holds no frame, read past
  bool m_cut_short = false;
  int64_t m_read = 0;
  bool m_ended = false;
  std::vector<float> m_chunk;  // interleaved frames read ahead
  int64_t m_chunk_frames = 0, m_chunk_used = 0;
};

class AudioWriter {
 public:
  // `path`: a file, replaced when complete; a FIFO or a character device, written as a stream;
  // "-" for standard output. A stream takes WAV (with the sizes of a stream of unknown length)
  // and the containers libsndfile writes without seeking (FLAC, Ogg, MPEG, AU, ...).
  AudioWriter(const std::string& path, int sample_rate, const OutputFormat& format);  // throws
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void Write(const float* left, const float* right, int64_t count);  // throws UsageError
  // Writes what is left, closes the file and puts it in place of the target.
  void Commit();  // throws UsageError

  // Where written bytes go, each write checked (public for libsndfile's callbacks).
  struct Sink {
    int fd = -1;
    int error = 0;  // errno of the first write that failed
  };

  // Samples beyond full scale (held at the limit in PCM, kept in float), NaN or infinite
  // samples (written as 0 in PCM), and the largest finite magnitude written.
  int64_t OverFullScale() const { return m_over; }
  int64_t NonFinite() const { return m_non_finite; }
  double Peak() const { return m_peak; }

 private:
  void StoreFloat(const float* left, const float* right, int64_t count, float* out);
  void StorePcm(const float* left, const float* right, int64_t count, int* out);
  void Flush();
  void Open(const OutputPlace& place);
  void WriteStreamWav();
  int CloseStream();
  [[noreturn]] void Fail() const;

  std::string m_path;
  OutputFormat m_format;
  int m_rate = 0;
  std::unique_ptr<TempFile> m_temp;  // a file: written here, renamed onto it at the end
  int m_stream_fd = -1;              // a FIFO or character device opened here
  int m_pipe_fd = -1;                // a stream through libsndfile: the end it writes into
  Sink m_sink;
  bool m_own_wav = false;  // a WAV stream: header and samples written here, not by libsndfile
  std::unique_ptr<ByteCopy> m_copier;  // a stream through libsndfile: its pipe to the target
  SNDFILE* m_file = nullptr;
  std::vector<float> m_float;  // interleaved frames waiting to be written
  std::vector<int> m_int;
  std::vector<uint8_t> m_bytes;  // PCM for a WAV stream
  int64_t m_pending = 0;
  int64_t m_over = 0;
  int64_t m_non_finite = 0;
  double m_peak = 0.0;
};

}  // namespace quillmoor::cli

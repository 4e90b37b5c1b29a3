// The container and samples of an output file: chosen from its name and --format, and refused
// where libsndfile cannot write them or the container would store another sample rate.
#pragma once

#include <sndfile.h>

#include <string>

namespace quillmoor::cli {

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

// The container named by `type` (an extension: "wav", "flac", ...), or when it is empty by the
// extension of `path` (.wav, .flac, .aiff, .ogg, ... whatever libsndfile writes; WAV for "-"),
// and the samples named by `format` ("float", "pcm16", "pcm24"; empty: the best the container
// holds). Throws UsageError for a container libsndfile cannot write, samples it cannot hold,
// or a sample rate it cannot store (a file that would read back at another rate).
OutputFormat ChooseOutputFormat(const std::string& path, const std::string& format, int sample_rate,
                                const std::string& type = "");

}  // namespace quillmoor::cli

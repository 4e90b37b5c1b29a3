// Writes the demo's phrase, the one the command's demo renders, as a mono 32-bit float WAV
// for the page. Built with the wasm and run under node at build time.
//
// Usage: quillmoor_phrase OUT.wav
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frontend_facts/phrase.h"

namespace {

constexpr auto kRate = static_cast<uint32_t>(quillmoor::kPhraseSampleRate);

void Put32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void Put16(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}
void PutTag(std::vector<unsigned char>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmoor_phrase OUT.wav\n");
    return 2;
  }
  const std::vector<float> phrase = quillmoor::SynthesisePhrase(static_cast<float>(kRate));
  const auto data = static_cast<uint32_t>(phrase.size() * 4);
  std::vector<unsigned char> wav;
  PutTag(wav, "RIFF");
  Put32(wav, 4 + 26 + 12 + 8 + data);
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");  // IEEE float, one channel, with the fact chunk that format asks for
  Put32(wav, 18);
  Put16(wav, 3);
  Put16(wav, 1);
  Put32(wav, kRate);
  Put32(wav, kRate * 4);
  Put16(wav, 4);
  Put16(wav, 32);
  Put16(wav, 0);
  PutTag(wav, "fact");
  Put32(wav, 4);
  Put32(wav, static_cast<uint32_t>(phrase.size()));
  PutTag(wav, "data");
  Put32(wav, data);
  for (float sample : phrase) {
    uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    Put32(wav, bits);
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  const bool written =
      file != nullptr && std::fwrite(wav.data(), 1, wav.size(), file) == wav.size();
  if (file == nullptr || std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "quillmoor_phrase: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

/*
 * Mixes the notes of a fixed table into one buffer of doubles, then fades, scales and narrows it
 * to floats. Each note adds from its start to the buffer's end, so tails overlap. One noise
 * generator runs through them all in table order, so an extra draw or a reordered note changes the
 * sound of those after it.
 */
#include "frontend_facts/phrase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quillmoor {

namespace {

struct Note {
  double start;      // seconds
  double frequency;  // hertz; 0 for the knock
  double level;
};

// A minor arpeggio, a high answer and a knock, leaving room for the echoes.
constexpr Note kNotes[] = {
    {0.00, 220.00, 0.9}, {0.25, 261.63, 0.8}, {0.50, 329.63, 0.8},
    {0.75, 440.00, 0.9}, {1.25, 392.00, 0.8}, {1.75, 0.0, 0.7},
};
constexpr double kPeak = 0.5;

// Uniform noise in -1 ... 1 from a linear congruential generator.
struct Noise {
  uint32_t state = 0x2545F491u;
  double Next() {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so dividing by 2^23 gives 0 up to just under 2 before the 1 comes
    // off.
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
  }
};

void Pluck(std::vector<double>& out, size_t start, double frequency, double level,
           double sample_rate, Noise& noise) {
  // At 44100 Hz, 220 Hz gives round(200.45) = 200 samples. The minimum of 2 keeps the two averaged
  // samples distinct.
  const auto period = static_cast<size_t>(std::max(2.0, std::round(sample_rate / frequency)));
  std::vector<double> line(period);
  double previous = 0.0;
  for (double& v : line) {
    // Slightly low-passed noise: a softer pick.
    const double n = noise.Next();
    v = 0.5 * (n + previous);
    previous = n;
  }
  const double decay = 0.996;
  for (size_t i = start, k = 0; i < out.size(); ++i, ++k) {
    const size_t at = k % period;
    const double next = line[(at + 1) % period];
    out[i] += level * line[at];
    // Written only after the old value was mixed out; averaging neighbours dulls the tone on each
    // pass while the decay shrinks it.
    line[at] = decay * 0.5 * (line[at] + next);
  }
}

void Knock(std::vector<double>& out, size_t start, double level, double sample_rate, Noise& noise) {
  for (size_t i = start, k = 0; i < out.size(); ++i, ++k) {
    const double t = static_cast<double>(k) / sample_rate;
    // The body falls to 1/e in about 29 ms, the click in 2.5 ms.
    const double body = std::sin(2.0 * std::numbers::pi * 180.0 * t) * std::exp(-t * 35.0);
    const double click = noise.Next() * std::exp(-t * 400.0);
    out[i] += level * (body + 0.5 * click);
  }
}

}  // namespace

std::vector<float> SynthesisePhrase(float sample_rate) {
  const double rate = sample_rate;
  std::vector<double> mix(static_cast<size_t>(std::llround(kPhraseSeconds * rate)), 0.0);
  Noise noise;
  for (const Note& note : kNotes) {
    const auto start = static_cast<size_t>(std::llround(note.start * rate));
    if (note.frequency > 0.0) {
      Pluck(mix, start, note.frequency, note.level, rate, noise);
    } else {
      Knock(mix, start, note.level, rate, noise);
    }
  }
  // Fade the last 50 ms so the phrase ends in silence, then scale to the peak.
  const auto fade = static_cast<size_t>(0.05 * rate);
  // Counts back from the end, so the last sample is multiplied by 0.
  for (size_t i = 0; i < fade && i < mix.size(); ++i) {
    mix[mix.size() - 1 - i] *= static_cast<double>(i) / static_cast<double>(fade);
  }
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<float> out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) {
    // An all-zero mix stays zero instead of dividing by zero.
    out[i] = static_cast<float>(peak > 0.0 ? mix[i] * kPeak / peak : 0.0);
  }
  return out;
}

}  // namespace quillmoor

// The overdrive's checked approximation against the library expression it stands for,
//   float(tanh(double(wet) * overdrive * 10) * (1 - overdrive)):
// the same float, bit for bit, on more than 10^8 inputs drawn where a wrong bound would show,
// in the baseline build of the drive and, where the processor has them, in the AVX2 one the
// module picks at load time. Where a long double tanh exists, the approximation's and the
// library's errors are measured against it too.
#include "effect/overdrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "host/renderer.h"

namespace quillmoor {
namespace {

float Expression(float overdrive, float wet) {
  return static_cast<float>(
      std::tanh(static_cast<double>(wet) * static_cast<double>(overdrive) * 10.0) *
      (1.0 - static_cast<double>(overdrive)));
}

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float FromBits(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

void DriveAll(float overdrive, const float* wet, float* out, size_t n) {
  const auto c = drive::MakeDriveConstants(overdrive);
  for (size_t i = 0; i < n; i += kDriveGroup) {
    DriveGroup(c, wet + i, out + i, static_cast<int32_t>(std::min<size_t>(kDriveGroup, n - i)));
  }
}

// The same through the short line's form, four samples in registers at a time (n padded to a
// whole number of groups).
template <bool kFused>
[[gnu::always_inline]] inline void DriveAllInFours(float overdrive, const float* wet, float* out,
                                                   size_t n) {
  const auto c = drive::MakeDriveConstants(overdrive);
  for (size_t i = 0; i < n; i += kDriveGroup) {
    drive::Floats driven;
    DriveFour<kFused>(c, wet[i], wet[i + 1], wet[i + 2], wet[i + 3], &driven);
    std::memcpy(out + i, &driven, sizeof driven);
  }
}
void DriveAllFour(float overdrive, const float* wet, float* out, size_t n) {
  DriveAllInFours<false>(overdrive, wet, out, n);
}

// The largest relative errors, in units of 2^-53, of tanh x and of tanh(x) |g| by the given
// forms against the long double tanh, at 2 x 10^6 arguments x of [0, 20] and of 2^-60 ... 20,
// with gains |g| = |1 - o| of float settings o in (0, 2].
struct Errors {
  double magnitude = 0.0, times = 0.0;
};
template <typename Magnitude, typename Times>
Errors MeasureErrors(Magnitude magnitude, Times times, unsigned seed) {
  constexpr double u = 0x1p-53;
  Errors errors;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> in_range(0.0, 20.0);
  std::uniform_real_distribution<double> exponent(-60.0, 4.4);
  std::uniform_real_distribution<float> setting(0.0f, 2.0f);
  auto worst = [](double& largest, double value, long double exact) {
    if (exact != 0.0L) {
      largest = std::max(largest, static_cast<double>(std::fabs((value - exact) / exact)) / u);
    }
  };
  for (int i = 0; i < 2'000'000; i += 4) {
    double x[4];
    for (int j = 0; j < 4; ++j) x[j] = (i / 4) % 2 ? in_range(rng) : std::exp2(exponent(rng));
    const double gain = std::fabs(1.0 - static_cast<double>(setting(rng)));
    drive::Doubles y, z;
    for (int j = 0; j < 4; ++j) y[j] = z[j] = -2.0 * x[j];
    magnitude(y);
    times(z, gain);
    for (int j = 0; j < 4; ++j) {
      const long double exact = std::tanh(static_cast<long double>(x[j]));
      worst(errors.magnitude, y[j], exact);
      worst(errors.times, z[j], exact * gain);
    }
  }
  return errors;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define QUILLMOOR_TEST_WIDE 1
// The same code compiled as the module's loop variant for processors with AVX2 and FMA.
[[gnu::target("avx2,fma")]] void DriveAllWide(float overdrive, const float* wet, float* out,
                                              size_t n) {
  const auto c = drive::MakeDriveConstants(overdrive);
  for (size_t i = 0; i < n; i += kDriveGroup) {
    DriveGroup(c, wet + i, out + i, static_cast<int32_t>(std::min<size_t>(kDriveGroup, n - i)));
  }
}
// The loop variant's drive with fused multiply-adds in the approximation.
[[gnu::target("avx2,fma")]] void DriveAllFused(float overdrive, const float* wet, float* out,
                                               size_t n) {
  const auto c = drive::MakeDriveConstants(overdrive);
  for (size_t i = 0; i < n; i += kDriveGroup) {
    DriveGroup<true>(c, wet + i, out + i,
                     static_cast<int32_t>(std::min<size_t>(kDriveGroup, n - i)));
  }
}
[[gnu::target("avx2,fma")]] void DriveAllFourWide(float overdrive, const float* wet, float* out,
                                                  size_t n) {
  DriveAllInFours<false>(overdrive, wet, out, n);
}
[[gnu::target("avx2,fma")]] void DriveAllFourFused(float overdrive, const float* wet, float* out,
                                                   size_t n) {
  DriveAllInFours<true>(overdrive, wet, out, n);
}
[[gnu::target("avx2,fma")]] void TanhFused(drive::Doubles& y) {
  drive::TanhMagnitude<true>(y);
}
[[gnu::target("avx2,fma")]] void TanhTimesFused(drive::Doubles& y, double gain) {
  drive::TanhTimes<true>(y, gain);
}
bool HasWide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
#define QUILLMOOR_TEST_WIDE 0
#endif

// A small, fast generator for the inputs (splitmix64).
struct Draw {
  uint64_t state;
  uint32_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  float Level() { return static_cast<float>(static_cast<int32_t>(Next())) * 0x1p-31f; }  // -1 ... 1
  float AnyFloat() { return FromBits(Next()); }
};

// Runs the wet samples (padded to whole groups) through every build of the drive, in both its
// forms, at one setting and compares each float with the expression's.
struct Comparer {
  bool fused = false;  // the fused build alone (where the processor has it), else the others
  int64_t inputs = 0, compared = 0, mismatches = 0;
  std::vector<float> out;
  std::vector<uint32_t> expected;

  void Run(float overdrive, std::vector<float>& wet) {
    const size_t n = wet.size();
    inputs += static_cast<int64_t>(n);
    expected.resize(n);
    for (size_t i = 0; i < n; ++i) expected[i] = Bits(Expression(overdrive, wet[i]));
    wet.resize((n + kDriveGroup - 1) / kDriveGroup * kDriveGroup, 0.0f);
    out.resize(wet.size());
#if QUILLMOOR_TEST_WIDE
    if (fused) {
      DriveAllFused(overdrive, wet.data(), out.data(), n);
      Compare(overdrive, wet);
      DriveAllFourFused(overdrive, wet.data(), out.data(), wet.size());
      Compare(overdrive, wet);
      wet.resize(n);
      return;
    }
#endif
    DriveAll(overdrive, wet.data(), out.data(), n);
    Compare(overdrive, wet);
    DriveAllFour(overdrive, wet.data(), out.data(), wet.size());
    Compare(overdrive, wet);
#if QUILLMOOR_TEST_WIDE
    static const bool wide = HasWide();
    if (wide) {
      DriveAllWide(overdrive, wet.data(), out.data(), n);
      Compare(overdrive, wet);
      DriveAllFourWide(overdrive, wet.data(), out.data(), wet.size());
      Compare(overdrive, wet);
    }
#endif
    wet.resize(n);
  }

  void Compare(float overdrive, const std::vector<float>& wet) {
    for (size_t i = 0; i < expected.size(); ++i) {
      ++compared;
      if (Bits(out[i]) != expected[i] && ++mismatches <= 10) {
        ADD_FAILURE() << "overdrive " << overdrive << " (0x" << std::hex << Bits(overdrive)
                      << "), wet " << wet[i] << " (0x" << Bits(wet[i]) << "): 0x" << Bits(out[i])
                      << " where the library gives 0x" << expected[i];
      }
    }
  }
};

// Wet values near where a product lands on a float rounding midpoint: for a midpoint M of the
// result range, the float wet values around atanh(M / g) / (10 o).
void AroundMidpoints(float overdrive, Draw& draw, int count, std::vector<float>& wet) {
  const long double o = overdrive, g = 1.0L - o;
  wet.clear();
  while (static_cast<int>(wet.size()) < count) {
    const float f = static_cast<float>(draw.Level() * std::fabs(g));
    const long double mid = (static_cast<long double>(f) + std::nextafter(f, INFINITY)) / 2;
    const long double ratio = mid / g;
    if (!(std::fabs(ratio) < 1.0L)) continue;
    const float w = static_cast<float>(std::atanh(ratio) / (10.0L * o));
    float v = w;
    for (int k = 0; k < 2; ++k) v = std::nextafter(v, -INFINITY);
    for (int k = 0; k < 5; ++k, v = std::nextafter(v, INFINITY)) wet.push_back(v);
  }
}

// Inputs every setting meets: zeros, subnormals, the float range's ends, infinities and NaNs.
std::vector<float> SpecialWet() {
  std::vector<float> v = {0.0f,
                          FLT_TRUE_MIN,
                          0x1p-140f,
                          FLT_MIN / 2,
                          FLT_MIN,
                          1e-30f,
                          1e-12f,
                          1e-7f,
                          1e-3f,
                          0.5f,
                          1.0f,
                          2.0f,
                          3.0f,
                          19.0f / 10,
                          100.0f,
                          1e10f,
                          FLT_MAX,
                          INFINITY,
                          NAN,
                          FromBits(0x7fc12345u),
                          FromBits(0x7f812345u)};
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

// Where every sample takes the library call (the Windows build), the comparison is of the call
// with itself: a tenth of the settings keeps the run short under Wine.
constexpr int kSettingStride = kFastTanh ? 1 : 10;

// The inputs, over 10^8 of them, through the comparer.
void DriveEverySetting(Comparer& c, uint64_t seed) {
  Draw draw{seed};
  const std::vector<float> special = SpecialWet();
  std::vector<float> wet;
  auto fill = [&](int level, float scale, int any) {
    wet = special;
    for (int i = 0; i < level; ++i) wet.push_back(draw.Level() * scale);
    for (int i = 0; i < any; ++i) wet.push_back(draw.AnyFloat());
  };

  // Every setting of 0.001 to 10 host units in steps of 0.001, each at 3,000 wet values of the
  // usual level, 500 across the whole float range and the special ones.
  for (int step = 1; step <= 10000; step += kSettingStride) {
    fill(3000, 1.0f, 500);
    c.Run(host::SampleFromHostValue(static_cast<float>(step / 1000.0)), wet);
  }
  // Settings a pin can hold beyond the controls' steps: floats of (0, 2] evenly by their bits,
  // and a few far outside (an overdrive above 1 turns the polarity).
  for (int setting = 0; setting < 20000; setting += kSettingStride) {
    const float overdrive = setting < 19990 ? FromBits(1 + draw.Next() % 0x40000000u)
                                            : std::ldexp(1.5f, 10 * (setting - 19989));
    fill(1000, setting % 3 == 0 ? 1e-3f : 1.0f, 500);
    c.Run(overdrive, wet);
  }
  // Around the rounding midpoints of the result, some of them at settings next to 1.
  for (int i = 0; i < 17500; i += kSettingStride) {
    const float overdrive = i % 100 == 0 ? 1.0f - 0x1p-24f * static_cast<float>(i / 100 + 1)
                                         : 0.0005f + 0.9995f * std::fabs(draw.Level());
    AroundMidpoints(overdrive, draw, 2000, wet);
    c.Run(overdrive, wet);
  }
}

TEST(Overdrive, SameFloatAsTheLibraryExpression) {
  Comparer c;
  DriveEverySetting(c, 24);
  EXPECT_EQ(c.mismatches, 0) << "of " << c.compared;
  EXPECT_GE(c.inputs, 100'000'000 / kSettingStride);
}

#if QUILLMOOR_TEST_WIDE
// The fused approximation (the loop variant's where the processor has fused multiply-adds): its
// own inputs, the same float every time, and its error within the bound the unfused one keeps.
TEST(Overdrive, FusedSameFloatAsTheLibraryExpression) {
  if (!HasWide()) GTEST_SKIP() << "no AVX2 and FMA here";
  Comparer c;
  c.fused = true;
  DriveEverySetting(c, 25);
  EXPECT_EQ(c.mismatches, 0) << "of " << c.compared;
  EXPECT_GE(c.inputs, 100'000'000);

  if (LDBL_MANT_DIG < 64) return;
  const Errors errors = MeasureErrors(TanhFused, TanhTimesFused, 8);
  EXPECT_LE(errors.magnitude, 30.4) << "in units of 2^-53";
  EXPECT_LE(errors.times, 31.9) << "in units of 2^-53";
  std::printf(
      "largest relative errors of the fused approximation, in units of 2^-53: "
      "tanh %.2f, tanh times the gain %.2f\n",
      errors.magnitude, errors.times);
}
#endif

#if !defined(_WIN32)
// Long double is wider than double on x86 Linux: its tanh is the yardstick for both errors.
TEST(Overdrive, ErrorsWithinTheirBounds) {
  if (LDBL_MANT_DIG < 64) GTEST_SKIP() << "no long double wider than double";
  constexpr double u = 0x1p-53;
  const Errors errors =
      MeasureErrors([](drive::Doubles& y) { drive::TanhMagnitude(y); },
                    [](drive::Doubles& y, double g) { drive::TanhTimes(y, g); }, 7);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> in_range(0.0, 20.0);
  std::uniform_real_distribution<double> exponent(-60.0, 4.4);
  double library = 0.0;
  for (int i = 0; i < 2'000'000; ++i) {
    const double x = (i / 4) % 2 ? in_range(rng) : std::exp2(exponent(rng));
    const long double exact = std::tanh(static_cast<long double>(x));
    library = std::max(library, static_cast<double>(std::fabs((std::tanh(x) - exact) / exact)) / u);
  }
  EXPECT_LE(errors.magnitude, 30.4) << "in units of 2^-53";
  EXPECT_LE(errors.times, 31.9) << "in units of 2^-53";
  EXPECT_LE(library, 32.0) << "in units of 2^-53";
  std::printf(
      "largest relative errors, in units of 2^-53: approximation %.2f, times the gain "
      "%.2f, library %.2f\n",
      errors.magnitude, errors.times, library);
}
#endif

}  // namespace
}  // namespace quillmoor

// Step 3 of the sample loop, the overdrive, for a run of samples:
//   wet = float(tanh(double(scaled) * o * 10) * (1 - o)),  o = "Overdrive" (a float above 0).
// The float is the one the C library's tanh gives, always; most samples get it without the call.
//
// How. For each sample a double approximation A of tanh t (t = double(scaled) * o * 10, computed
// exactly as the call's argument is) with a proven relative error, its product Q = A * g
// (g = 1 - o) and a bound E = |A| |g| kCheck on how far the library's product P = fl(tanh_libm(t)
// * g) can lie from Q. If Q - E and Q + E round to the same float, P rounds to it too: rounding
// is monotonic, and P, a double, lies between fl(Q - E) and fl(Q + E) because it lies between the
// exact Q - E and Q + E. Otherwise (P may lie on either side of a float rounding midpoint: about
// two samples in ten million) the sample takes the library call as written.
//
// The bound (u = 2^-53, rounding to nearest, no flush to zero). g = 1 - o is 0 (o = 1) or at
// least 2^-24 in size (1 - o is exact for floats o from 2^-29 to 2, the nearest to 1 being
// 1 - 2^-24 and 1 + 2^-23, and about 1 or about o outside), and a nonzero |t| is at least 2^-298,
// as t comes from two floats: no product below underflows. With tau = tanh t:
// - the approximation: |A - tau| <= 30.4 u |tau| (derived at TanhMagnitude), below 2^-48;
// - the library: |L - tau| <= 2^-48 |tau|, 16 ulp of the result's binade. glibc documents at
//   most 2 ulp for tanh on x86-64; on its i386 build the test measures well under 1 ulp.
//   The browser build's C library computes t / (t + 2), 1 - 2 / (t + 2) or -t / (t + 2) on
//   t = expm1(+-2x), its expm1 documented below 1 ulp (2 u): with the quotients' condition (at
//   most 1.25 in t) and their roundings, at most 6 u (3 ulp). 16 ulp leaves a wide margin over
//   all three; the test measures each library against the long double tanh where there is one.
//   The Windows build's tanh is the system DLL's, whose accuracy no document states: there
//   every sample takes the call (kFastTanh).
// - the two products, P = fl(L g) and Q = fl(A g), add u of their size each.
// So |P - Q| <= (2^-48 + 2^-48 + 2 u) |tau g| (1 + 2^-47) <= 66.1 u |A g|, and kCheck = 68 u
// covers it after the two roundings of E. Special inputs: t = +-0 gives A = +-0, and the library
// returns +-0 there (C's annex F), so P = Q exactly; so does g = 0 (o = 1), as L and A have the
// sign of t. Both give E = 0 and pass. An infinite t is clamped like any |t| above 20 (tanh is
// +-1 there, within the bounds); a NaN takes the call.
//
// The approximation's own bits never reach an output, only the float the check proves to be the
// library's: so it may be computed in any order and with fused multiply-adds or wide vectors
// (each fused step rounds once where the derivation counts two), and each build still gives its
// own library's float.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace quillmoor {

// The samples DrivenLoop gathers at most, and those one step of the approximation computes.
inline constexpr int32_t kDriveRun = 16;
inline constexpr int32_t kDriveGroup = 4;
inline constexpr float kDrive = 10.0f;

#if defined(_WIN32)
inline constexpr bool kFastTanh = false;
#else
inline constexpr bool kFastTanh = true;
#endif

namespace drive {

// How far the library's product may lie from the approximation's, relative to |A g|: 68 u.
inline constexpr double kCheck = 0x1.1p-47;

// Taylor coefficients of e^r - 1 = r + r^2 (1/2! + r / 3! + ... ): c<j> = 1/j!, rounded to
// double.
inline constexpr double kC2 = 1.0 / 2, kC3 = 1.0 / 6, kC4 = 1.0 / 24, kC5 = 1.0 / 120,
                        kC6 = 1.0 / 720, kC7 = 1.0 / 5040, kC8 = 1.0 / 40320, kC9 = 1.0 / 362880,
                        kC10 = 1.0 / 3628800, kC11 = 1.0 / 39916800, kC12 = 1.0 / 479001600;
inline constexpr double kInvLn2 = 0x1.71547652b82fep0;
inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 in size to an integer, and leaves
// that integer in the sum's low bits.
inline constexpr double kRoundShift = 0x1.8p52;
// -2x for x = 20: beyond 20, tanh differs from tanh(20) by less than 2^-56 of itself.
inline constexpr double kClampY = -40.0;

// Four lanes in the compiler's generic vectors: two SSE2 operations each on the baseline, one
// with AVX, four scalar ones in a wasm without SIMD.
using Doubles = double __attribute__((vector_size(32)));
using Floats = float __attribute__((vector_size(16)));
using Bits = int64_t __attribute__((vector_size(32)));
using FloatBits = int32_t __attribute__((vector_size(16)));

// TanhMagnitude: tanh x from y = -2x, x in [0, 20] (y clamped at -40), as -m / (m + 2) with
// m = e^y - 1, within 30.4 u (u = 2^-53) of itself.
//
// Derivation. k is the integer nearest fl(y / ln 2) (the shift), |k| <= 58, and r = y - fl(k ln2),
// ln2 the double nearest ln 2. The subtraction is exact (for k != 0, y and k ln2 lie within a
// factor of 2 of each other; for k = 0 it subtracts 0, so r = y), so r is off y - k ln 2 by at
// most |k| (2^-54 + 0.7 u) = |k| 1.2 u (with a fused step, by |k| 2^-54 + u |r|), and |r| < 0.347.
// q is e^r - 1 by the Taylor polynomial of degree 12, q = r + r^2 h(r): the remainder is at most
// e^0.347 |r|^13 / 13!, below 7.4 u of |e^r - 1| >= 0.846 |r|. In the evaluation of h (Estrin's
// scheme) each term passes through at most ten roundings besides its coefficient's own: h is
// within 11 u * sum |c_j r^(j-2)| <= 6.2 u of h(r), which lies in 0.446 ... 0.563, so 14 u
// relative; with r^2 and the product, 16 u of r^2 h, which is at most 0.231 |e^r - 1|: 3.7 u.
// With the final addition (and a fused r's u) q is within 13.1 u of e^r - 1.
// -m = (1 - 2^k) - 2^k q: for k = 0 this is -q exactly. Otherwise 2^k q is exact, 1 - 2^k is
// exact for k >= -53 (else within u), 2^k |q| <= 0.71 |m| (k = -1 is the worst case) and r's
// error moves 2^k e^r by at most 2.8 u of |m|; with the subtraction's rounding -m is within
// 0.71 * 13.1 u + 2.8 u + 2 u = 14.1 u of 1 - e^y.
// -m / (m + 2) has relative condition 2 / (m + 2) <= 2 in m (m in [-1, 0]); the addition and the
// division add u each: 2 * 14.1 u + 2 u = 30.2 u, and the clamp at 20 at most 2^-56: 30.4 u,
// below 2^-48 = 32 u. The test measures the largest error against the long double tanh.
// (In place: a vector this wide is passed by reference, whatever the instruction set.)
[[gnu::always_inline]] inline void TanhMagnitude(Doubles& y) {
  const Doubles shifted = y * kInvLn2 + kRoundShift;
  const Doubles k = shifted - kRoundShift;
  const Doubles r = y - k * kLn2;
  const Doubles r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const Doubles h0 = (kC2 + kC3 * r) + (kC4 + kC5 * r) * r2;
  const Doubles h1 = (kC6 + kC7 * r) + (kC8 + kC9 * r) * r2;
  const Doubles h2 = (kC10 + kC11 * r) + kC12 * r2;
  const Doubles h = (h0 + h1 * r4) + h2 * r8;
  const Doubles q = r + r2 * h;
  const auto scale = reinterpret_cast<Doubles>((reinterpret_cast<Bits>(shifted) + 1023) << 52);
  const Doubles minus_m = (1.0 - scale) - scale * q;
  y = minus_m / (2.0 - minus_m);
}

// The library's expression, as written.
[[gnu::always_inline]] inline float LibraryDriven(double overdrive, double drive_gain, float wet) {
  return static_cast<float>(
      std::tanh(static_cast<double>(wet) * overdrive * static_cast<double>(kDrive)) * drive_gain);
}

// What a block fixes for the overdrive.
struct DriveConstants {
  double overdrive, drive_gain, check;  // o, g = 1 - o and |g| kCheck
};

inline DriveConstants MakeDriveConstants(float overdrive) {
  const double o = static_cast<double>(overdrive), g = 1.0 - o;
  return {o, g, std::fabs(g) * kCheck};
}

// The four lanes rounded to floats. The compiler splits the generic conversion into a scalar
// conversion per lane in wasm; its two-lane conversions round the same way, four operations in
// place of about twenty.
[[gnu::always_inline]] inline Floats Narrowed(const Doubles& d) {
#if defined(__wasm_simd128__)
  using Pair = double __attribute__((vector_size(16)));
  const v128_t low = wasm_f32x4_demote_f64x2_zero(v128_t(Pair{d[0], d[1]}));
  const v128_t high = wasm_f32x4_demote_f64x2_zero(v128_t(Pair{d[2], d[3]}));
  return Floats(wasm_i32x4_shuffle(low, high, 0, 1, 4, 5));
#else
  return __builtin_convertvector(d, Floats);
#endif
}

// Four samples by the checked approximation, their floats in out[0 ... 3]: true when all four
// passed the check (else the caller takes the library call for those that did not: Passed).
[[gnu::always_inline]] inline bool CheckedGroup(const DriveConstants& c, const float* wet,
                                                float* out, FloatBits* passed) {
  // On x86, four loads of a float each, as volatile ones, which the compiler cannot merge into
  // one wide load: the caller has just stored the four one by one, and a processor forwards a
  // store to a load that it covers, but a wide load over four narrow stores waits until they
  // have reached the cache, which puts a stall on the loop's latency chain where a run is short.
  // In wasm the four loads measured a little slower than the one wide load, which stays there.
#if defined(__x86_64__) || defined(__i386__)
  const volatile float* const in = wet;
  const Doubles w = {in[0], in[1], in[2], in[3]};  // exactly
#else
  Floats f;
  std::memcpy(&f, wet, sizeof f);
  const Doubles w = __builtin_convertvector(f, Doubles);
#endif
  // y = -2 |t| with t = fl(fl(w o) 10): doubling is exact, so fl(fl(w o) 20) is 2t exactly. The
  // sign bit ORed in makes it -2 |t|; then the clamp, which keeps a NaN (the comparison is false).
  const Doubles a = w * c.overdrive * (2.0 * kDrive);
  const Bits sign = Bits{} + INT64_MIN;  // the sign bits
  Doubles y = reinterpret_cast<Doubles>(reinterpret_cast<Bits>(a) | sign);
  const Bits beyond = y < kClampY;
  y = reinterpret_cast<Doubles>((reinterpret_cast<Bits>(y) & ~beyond) |
                                (reinterpret_cast<Bits>(Doubles{} + kClampY) & beyond));
  TanhMagnitude(y);
  const Doubles magnitude = y;
  const Doubles q = reinterpret_cast<Doubles>(reinterpret_cast<Bits>(magnitude) |
                                              (reinterpret_cast<Bits>(a) & sign)) *
                    c.drive_gain;
  const Doubles e = magnitude * c.check;
  const Floats low = Narrowed(q - e);
  const Floats high = Narrowed(q + e);
  std::memcpy(out, &low, sizeof low);
  // Equal as floats: the same float, or zeros of both signs, which come only from q = +-0 (e = 0,
  // an exact result, its sign in `low`). A NaN is equal to nothing.
  *passed = low == high;
  uint64_t halves[2];
  std::memcpy(halves, passed, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}

// The library call for the samples of a group that failed the check.
[[gnu::noinline]] inline int32_t Redrive(const DriveConstants& c, const float* wet, float* out,
                                         int32_t n, FloatBits passed) noexcept {
  int32_t calls = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (passed[i] == 0) {
      out[i] = LibraryDriven(c.overdrive, c.drive_gain, wet[i]);
      ++calls;
    }
  }
  return calls;
}

}  // namespace drive

// Step 3 for the n <= kDriveGroup samples at wet[0 ...], which can be read up to kDriveGroup
// (the rest padding): out[i] from wet[i]. Returns how many samples took the library call (the
// benchmark reports it; the loop ignores it).
[[gnu::always_inline]] inline int32_t DriveGroup(const drive::DriveConstants& c, const float* wet,
                                                 float* out, int32_t n) noexcept {
  if constexpr (!kFastTanh) {
    for (int32_t i = 0; i < n; ++i)
      out[i] = drive::LibraryDriven(c.overdrive, c.drive_gain, wet[i]);
    return n;
  }
  drive::FloatBits passed;
  if (drive::CheckedGroup(c, wet, out, &passed)) [[likely]]
    return 0;
  return drive::Redrive(c, wet, out, n, passed);
}

}  // namespace quillmoor

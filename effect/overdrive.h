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

// sum += a b: with kFused in one rounding (a fused multiply-add per lane, one vector instruction
// where the caller's target has them), else the product and the sum rounded each. (In place: a
// vector this wide is passed by reference, whatever the instruction set.)
[[gnu::always_inline]] inline double Lane(double b, int) {
  return b;
}
[[gnu::always_inline]] inline double Lane(const Doubles& b, int j) {
  return b[j];
}
template <bool kFused, typename B>
[[gnu::always_inline]] inline void AddProduct(Doubles& sum, const Doubles& a, const B& b) {
  if constexpr (kFused) {
    sum = Doubles{__builtin_fma(a[0], Lane(b, 0), sum[0]), __builtin_fma(a[1], Lane(b, 1), sum[1]),
                  __builtin_fma(a[2], Lane(b, 2), sum[2]), __builtin_fma(a[3], Lane(b, 3), sum[3])};
  } else {
    sum += a * b;
  }
}

// The exponential both forms of tanh share: from y = -2x (x in [0, 20], y clamped at -40) the
// scale 2^k and q = e^r - 1, with e^y = 2^k (1 + q).
//
// Derivation. k is the integer nearest fl(y / ln 2) (the shift; with a fused step, nearest the
// exact product y fl(1 / ln 2)), |k| <= 58, and r = y - fl(k ln2),
// ln2 the double nearest ln 2. The subtraction is exact (for k != 0, y and k ln2 lie within a
// factor of 2 of each other; for k = 0 it subtracts 0, so r = y), so r is off y - k ln 2 by at
// most |k| (2^-54 + 0.7 u) = |k| 1.2 u (with a fused step, by |k| 2^-54 + u |r|), and |r| < 0.347.
// q is e^r - 1 by the Taylor polynomial of degree 12, q = r + r^2 h(r): the remainder is at most
// e^0.347 |r|^13 / 13!, below 7.4 u of |e^r - 1| >= 0.846 |r|. In the evaluation of h (Estrin's
// scheme) each term passes through at most ten roundings besides its coefficient's own: h is
// within 11 u * sum |c_j r^(j-2)| <= 6.2 u of h(r), which lies in 0.446 ... 0.563, so 14 u
// relative; with r^2 and the product, 16 u of r^2 h, which is at most 0.231 |e^r - 1|: 3.7 u.
// With the final addition (and a fused r's u) q is within 13.1 u of e^r - 1.
template <bool kFused>
[[gnu::always_inline]] inline void Exponential(const Doubles& y, Doubles& scale, Doubles& q) {
  Doubles shifted = Doubles{} + kRoundShift;
  AddProduct<kFused>(shifted, y, kInvLn2);
  const Doubles k = shifted - kRoundShift;
  Doubles r = y;
  AddProduct<kFused>(r, k, -kLn2);
  const Doubles r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  // h = (h0 + h1 r^4) + h2 r^8: h0 = (c2 + c3 r) + (c4 + c5 r) r^2, and so on.
  Doubles h0 = Doubles{} + kC2, h0_high = Doubles{} + kC4;
  AddProduct<kFused>(h0, r, kC3);
  AddProduct<kFused>(h0_high, r, kC5);
  AddProduct<kFused>(h0, h0_high, r2);
  Doubles h1 = Doubles{} + kC6, h1_high = Doubles{} + kC8;
  AddProduct<kFused>(h1, r, kC7);
  AddProduct<kFused>(h1_high, r, kC9);
  AddProduct<kFused>(h1, h1_high, r2);
  Doubles h2 = Doubles{} + kC10;
  AddProduct<kFused>(h2, r, kC11);
  AddProduct<kFused>(h2, r2, kC12);
  Doubles h = h0;
  AddProduct<kFused>(h, h1, r4);
  AddProduct<kFused>(h, h2, r8);
  q = r;
  AddProduct<kFused>(q, r2, h);
  scale = reinterpret_cast<Doubles>((reinterpret_cast<Bits>(shifted) + 1023) << 52);
}

// TanhMagnitude: tanh x from y = -2x, x in [0, 20] (y clamped at -40), as -m / (m + 2) with
// m = e^y - 1, within 30.4 u (u = 2^-53) of itself.
//
// Derivation, from Exponential's q (within 13.1 u of e^r - 1):
// -m = (1 - 2^k) - 2^k q: for k = 0 this is -q exactly. Otherwise 2^k q is exact, 1 - 2^k is
// exact for k >= -53 (else within u), 2^k |q| <= 0.71 |m| (k = -1 is the worst case) and r's
// error moves 2^k e^r by at most 2.8 u of |m|; with the subtraction's rounding -m is within
// 0.71 * 13.1 u + 2.8 u + 2 u = 14.1 u of 1 - e^y.
// The denominator m + 2 = (1 + 2^k) + 2^k q is formed beside it, from q, not after it: 1 + 2^k
// is exact for k >= -52 (else within u of it), and with the same errors of 2^k q and of r and the
// final rounding it is off by at most 12.1 u |m| + 2 u (m + 2), so within 14.1 u of itself, as
// m + 2 >= 1 >= |m|. The quotient of the two adds their relative errors and its rounding: 14.1 u
// + 14.1 u + u, 29.3 u with the second-order terms, and the clamp at 20 at most 2^-56: 29.5 u,
// within the 30.4 u used here, below 2^-48 = 32 u. The result is +0 or positive (-m >= +0 and the
// denominator positive). The test measures the largest error against the long double tanh.
// kFused: the same steps with fused multiply-adds (for a caller compiled for processors that have
// them), which the derivation covers.
//
// TanhTimes: tanh(x) |g| from y = -2x as above and |g| (g = 1 - o: 0, or 2^-24 to 2^128), as
// -m |g| / (m + 2) with the gain taken into the numerator, within 31.9 u of itself: one multiply
// fewer after the quotient, for a caller on whose latency chain the drive sits. TanhMagnitude is
// TanhTimes with |g| = 1, whose multiplies by 1 the compiler drops (they are exact).
//
// Derivation, as TanhMagnitude's: the numerator (1 - 2^k) |g| - (2^k |g|) q has, besides the
// errors of -m above (14.1 u of |m g|), the rounding of (1 - 2^k) |g| (u of a product at most
// 1.71 |m g|, as |1 - 2^k| <= |m| + 2^k |q|) and that of (2^k |g|) q (u of at most 0.71 |m g|;
// 2^k |g| itself is exact, at least 2^-82 or 0): 16.6 u. With the denominator's 14.1 u and the
// quotient's rounding, 31.7 u with the second-order terms, 31.9 u with the clamp. With |g| = 1
// both products are exact and it is TanhMagnitude's 30.4 u. The result is +0 or positive, a
// zero when x or g is one.
template <bool kFused = false>
[[gnu::always_inline]] inline void TanhTimes(Doubles& y, double abs_gain) {
  Doubles scale, q;
  Exponential<kFused>(y, scale, q);
  // The numerator and the denominator side by side, both from q.
  Doubles numerator = (1.0 - scale) * abs_gain, denominator = 1.0 + scale;
  AddProduct<kFused>(numerator, -(scale * abs_gain), q);
  AddProduct<kFused>(denominator, scale, q);
  y = numerator / denominator;
}

template <bool kFused = false>
[[gnu::always_inline]] inline void TanhMagnitude(Doubles& y) {
  TanhTimes<kFused>(y, 1.0);
}

// The library's expression, as written.
[[gnu::always_inline]] inline float LibraryDriven(double overdrive, double drive_gain, float wet) {
  return static_cast<float>(
      std::tanh(static_cast<double>(wet) * overdrive * static_cast<double>(kDrive)) * drive_gain);
}

// What a block fixes for the overdrive.
struct DriveConstants {
  double overdrive, drive_gain, check;  // o, g = 1 - o and |g| kCheck
  double twice_drive;                   // 20 o, exactly (o has 24 significant bits, 20 three)
  double abs_gain;                      // |g|
};

inline DriveConstants MakeDriveConstants(float overdrive) {
  const double o = static_cast<double>(overdrive), g = 1.0 - o;
  return {o, g, std::fabs(g) * kCheck, o * (2.0 * kDrive), std::fabs(g)};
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

// max(y, kClampY), a NaN staying a NaN. In wasm, SIMD's pseudo-maximum (y < kClampY ? kClampY :
// y, exactly the comparison written), which the engine makes one instruction of; the compiler
// picks the IEEE maximum for the comparison written out, which it makes eight of.
// (In place, as a vector this wide is passed.)
[[gnu::always_inline]] inline void Clamp(Doubles& y) {
#if defined(__wasm_simd128__)
  using Pair = double __attribute__((vector_size(16)));
  const v128_t clamp = wasm_f64x2_splat(kClampY);
  const Pair low = Pair(wasm_f64x2_pmax(v128_t(Pair{y[0], y[1]}), clamp));
  const Pair high = Pair(wasm_f64x2_pmax(v128_t(Pair{y[2], y[3]}), clamp));
  y = Doubles{low[0], low[1], high[0], high[1]};
#else
  const Doubles clamp = Doubles{} + kClampY;
  y = clamp > y ? clamp : y;
#endif
}

// The checked approximation of the four lanes of w (wet samples, exactly as doubles): their floats
// in *out, all ones in *passed for the lanes that passed the check. kShortChain: the form with
// the fewest steps from w to *out, for a caller on whose latency chain the drive sits (a short
// line's); the other form has fewer operations in all.
template <bool kFused, bool kShortChain = false>
[[gnu::always_inline]] inline void Checked(const DriveConstants& c, const Doubles& w, Floats* out,
                                           FloatBits* passed) {
  // y = -2 |t| with t = fl(fl(w o) 10). w o, of two floats, is exact in double, and so is its
  // product with 10 (48 + 3 significant bits): t = 10 w o. So w (20 o), of 24 + 27 bits, is 2t
  // exactly, in one multiply. The sign bit ORed in makes it -2 |t|; then the clamp, which keeps a
  // NaN.
  const Doubles a = w * c.twice_drive;
  const Bits sign = Bits{} + INT64_MIN;  // the sign bits
  Doubles y = reinterpret_cast<Doubles>(reinterpret_cast<Bits>(a) | sign);
  Clamp(y);
  if constexpr (kShortChain) {
    // The gain goes into the quotient (TanhTimes), and the sign of t g onto its result as one
    // bit: Q = +-fl(tanh|t| |g|) is the product of the library's form within 31.9 u, a zero of
    // the library's sign where t or g is zero. The check: |P - Q| <= u |L g| + 2^-48 |tau g| +
    // 31.9 u |tau g| <= 64.9 u |tau g|, and E = fl(|Q| kCheck) is at least 67.9 u |tau g|. Where
    // the check passes, fl(Q) is the float that both ends round to, so it goes out without
    // waiting on them.
    const Bits product_sign =
        (reinterpret_cast<Bits>(a) ^ reinterpret_cast<Bits>(Doubles{} + c.drive_gain)) & sign;
    TanhTimes<kFused>(y, c.abs_gain);
    const Doubles magnitude = y;
    const Doubles q = reinterpret_cast<Doubles>(reinterpret_cast<Bits>(magnitude) ^ product_sign);
    const Doubles e = magnitude * kCheck;
    *out = Narrowed(q);
    *passed = Narrowed(q - e) == Narrowed(q + e);
  } else {
    // t's sign goes onto g while the approximation runs: the magnitude is +0 or positive (or a
    // NaN, which fails the check either way), so magnitude * (+-g) is (+-magnitude) * g exactly.
    const auto signed_gain = reinterpret_cast<Doubles>(
        reinterpret_cast<Bits>(Doubles{} + c.drive_gain) ^ (reinterpret_cast<Bits>(a) & sign));
    TanhMagnitude<kFused>(y);
    const Doubles magnitude = y;
    const Doubles q = magnitude * signed_gain;
    const Doubles e = magnitude * c.check;
    const Floats low = Narrowed(q - e);
    const Floats high = Narrowed(q + e);
    *out = low;
    // Equal as floats: the same float, or zeros of both signs, which come only from q = +-0
    // (e = 0, an exact result, its sign in `low`). A NaN is equal to nothing.
    *passed = low == high;
  }
}

// Four samples by the checked approximation, their floats in out[0 ... 3]: true when all four
// passed the check (else the caller takes the library call for those that did not: Passed).
template <bool kFused>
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
  Floats low;
  Checked<kFused>(c, w, &low, passed);
  std::memcpy(out, &low, sizeof low);
  uint64_t halves[2];
  std::memcpy(halves, passed, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}

// The library call for the lanes of a group held in registers that failed the check (all by
// value, in registers: nothing of the caller's needs an address).
[[gnu::noinline]] inline Floats RedriveFour(const DriveConstants& c, float wet0, float wet1,
                                            float wet2, float wet3, Floats out,
                                            FloatBits passed) noexcept {
  const float wet[4] = {wet0, wet1, wet2, wet3};
  for (int32_t i = 0; i < 4; ++i) {
    if (passed[i] == 0) out[i] = LibraryDriven(c.overdrive, c.drive_gain, wet[i]);
  }
  return out;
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
// benchmark reports it; the loop ignores it). kFused: the approximation with fused multiply-adds,
// for callers compiled for processors that have them.
template <bool kFused = false>
[[gnu::always_inline]] inline int32_t DriveGroup(const drive::DriveConstants& c, const float* wet,
                                                 float* out, int32_t n) noexcept {
  if constexpr (!kFastTanh) {
    for (int32_t i = 0; i < n; ++i)
      out[i] = drive::LibraryDriven(c.overdrive, c.drive_gain, wet[i]);
    return n;
  }
  drive::FloatBits passed;
  if (drive::CheckedGroup<kFused>(c, wet, out, &passed)) [[likely]]
    return 0;
  return drive::Redrive(c, wet, out, n, passed);
}

// Step 3 for four samples held in registers, their floats in *out: for a caller that has just
// computed them, so that neither they nor the results wait in memory.
template <bool kFused = false>
[[gnu::always_inline]] inline void DriveFour(const drive::DriveConstants& c, float wet0, float wet1,
                                             float wet2, float wet3, drive::Floats* out) noexcept {
  if constexpr (!kFastTanh) {
    *out = drive::Floats{drive::LibraryDriven(c.overdrive, c.drive_gain, wet0),
                         drive::LibraryDriven(c.overdrive, c.drive_gain, wet1),
                         drive::LibraryDriven(c.overdrive, c.drive_gain, wet2),
                         drive::LibraryDriven(c.overdrive, c.drive_gain, wet3)};
  } else {
    drive::FloatBits passed;
    const drive::Doubles w = {wet0, wet1, wet2, wet3};  // exactly
    drive::Checked<kFused, true>(c, w, out, &passed);
    uint64_t halves[2];
    std::memcpy(halves, &passed, sizeof halves);
    if ((halves[0] & halves[1]) != ~uint64_t{0}) [[unlikely]]
      *out = drive::RedriveFour(c, wet0, wet1, wet2, wet3, *out, passed);
  }
}

}  // namespace quillmoor

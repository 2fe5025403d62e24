// Each vector width written once: a lanes type per width, holding the few
// steps over 64 bytes that the fast paths are built from, and at_width,
// which runs a body written once over the lanes with the processor
// features of the width in use. Included only by the code that runs the
// fast paths (simd.cc and the head notes).
#ifndef VESKA_SIMD_LANES_H_
#define VESKA_SIMD_LANES_H_

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "simd.h"

#define VESKA_ALWAYS_INLINE __attribute__((always_inline)) inline
// The same for the body handed to at_width, a lambda.
#define VESKA_INLINE_BODY __attribute__((always_inline))

namespace veska {

// Every lanes type has:
//   pairs(p, a, b): bit i set when p[i] == a and p[i + 1] == b, i < 64;
//     reads p[0] to p[64].
//   bits(p): the LFs and colons of p[0] to p[63].
//   head_bits(p): the same with the 's' bits.

// A byte at a time: the width every processor runs, and the end of a block
// that has fewer than 64 bytes left, at every width.
struct lanes_scalar {
  static constexpr bool kScalar = true;
  static byte_bits bits_of(const char* p, size_t len, bool ess) {
    byte_bits b;
    for (size_t i = 0; i < std::min<size_t>(len, 64); ++i) {
      const uint64_t bit = uint64_t{1} << i;
      if (p[i] == '\n') b.lf |= bit;
      if (p[i] == ':') b.colon |= bit;
      if (ess && (p[i] | 0x20) == 's') b.ess |= bit;
    }
    return b;
  }
  static uint64_t pairs(const char* p, char a, char b) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
      if (p[i] == a && p[i + 1] == b) m |= uint64_t{1} << i;
    }
    return m;
  }
  static byte_bits bits(const char* p) { return bits_of(p, 64, false); }
  static byte_bits head_bits(const char* p) { return bits_of(p, 64, true); }
};

#if defined(__x86_64__)

// Sixteen bytes at a time, as every x86-64 processor can.
struct lanes_128 {
  static constexpr bool kScalar = false;
  __attribute__((target("sse2"))) static uint64_t mask(__m128i eq) {
    return static_cast<uint32_t>(_mm_movemask_epi8(eq));
  }
  __attribute__((target("sse2"))) static __m128i at(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  __attribute__((target("sse2"))) static uint64_t pairs(const char* p, char a, char b) {
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_cmpeq_epi8(at(p + 16 * i), _mm_set1_epi8(a));
      const __m128i y = _mm_cmpeq_epi8(at(p + 16 * i + 1), _mm_set1_epi8(b));
      m |= mask(_mm_and_si128(x, y)) << (16 * i);
    }
    return m;
  }
  __attribute__((target("sse2"))) static byte_bits head_bits(const char* p, bool ess = true) {
    byte_bits b;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = at(p + 16 * i);
      b.lf |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))) << (16 * i);
      b.colon |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))) << (16 * i);
      if (ess) {
        b.ess |= mask(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('s')))
                 << (16 * i);
      }
    }
    return b;
  }
  __attribute__((target("sse2"))) static byte_bits bits(const char* p) {
    return head_bits(p, false);
  }
};

// Thirty-two where the processor has AVX2, as most in use do.
struct lanes_256 {
  static constexpr bool kScalar = false;
  __attribute__((target("avx2"))) static uint64_t mask(__m256i eq) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(eq));
  }
  __attribute__((target("avx2"))) static __m256i at(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // The two halves are written out: a loop over them is not unrolled at
  // every optimisation level, and its shift by a variable count costs.
  __attribute__((target("avx2"))) static uint64_t pairs(const char* p, char a, char b) {
    const __m256i va = _mm256_set1_epi8(a);
    const __m256i vb = _mm256_set1_epi8(b);
    const uint64_t lo =
        mask(_mm256_and_si256(_mm256_cmpeq_epi8(at(p), va), _mm256_cmpeq_epi8(at(p + 1), vb)));
    const uint64_t hi = mask(
        _mm256_and_si256(_mm256_cmpeq_epi8(at(p + 32), va), _mm256_cmpeq_epi8(at(p + 33), vb)));
    return lo | (hi << 32);
  }
  // The bytes of the two halves `lo` and `hi` equal to those of `v`.
  __attribute__((target("avx2"))) static uint64_t both(__m256i lo, __m256i hi, __m256i v) {
    return mask(_mm256_cmpeq_epi8(lo, v)) | (mask(_mm256_cmpeq_epi8(hi, v)) << 32);
  }
  __attribute__((target("avx2"))) static byte_bits head_bits(const char* p, bool ess = true) {
    const __m256i lo = at(p);
    const __m256i hi = at(p + 32);
    byte_bits b;
    b.lf = both(lo, hi, _mm256_set1_epi8('\n'));
    b.colon = both(lo, hi, _mm256_set1_epi8(':'));
    if (ess) {
      const __m256i fold = _mm256_set1_epi8(0x20);
      b.ess = both(_mm256_or_si256(lo, fold), _mm256_or_si256(hi, fold), _mm256_set1_epi8('s'));
    }
    return b;
  }
  __attribute__((target("avx2"))) static byte_bits bits(const char* p) {
    return head_bits(p, false);
  }
};

// All 64 at once where the processor has AVX-512, comparing into mask
// registers.
struct lanes_512 {
  static constexpr bool kScalar = false;
  __attribute__((target("avx512f,avx512bw"))) static uint64_t pairs(const char* p, char a, char b) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(a)) &
           _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + 1), _mm512_set1_epi8(b));
  }
  __attribute__((target("avx512f,avx512bw"))) static byte_bits bits(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':')), 0};
  }
  __attribute__((target("avx512f,avx512bw"))) static byte_bits head_bits(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':')),
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('s'))};
  }
};

// The body compiled with each width's processor features, so that the
// lanes' steps are inlined into it.
template <typename Body>
__attribute__((target("sse2"))) auto run_128(Body& body) {
  return body.template operator()<lanes_128>();
}
template <typename Body>
__attribute__((target("avx2"))) auto run_256(Body& body) {
  return body.template operator()<lanes_256>();
}
template <typename Body>
__attribute__((target("avx512f,avx512bw"))) auto run_512(Body& body) {
  return body.template operator()<lanes_512>();
}

#endif  // __x86_64__

// Runs `body`, a generic lambda over a lanes type marked
// VESKA_INLINE_BODY, with the lanes of width `w`.
template <typename Body>
auto at_width(simd_width w, Body&& body) {
#if defined(__x86_64__)
  switch (w) {
    case simd_width::w512:
      return run_512(body);
    case simd_width::w256:
      return run_256(body);
    case simd_width::w128:
      return run_128(body);
    case simd_width::scalar:
      break;
  }
#else
  (void)w;
#endif
  return body.template operator()<lanes_scalar>();
}

// The bits of the `len` bytes at p, of which at most 64 are looked at: a
// whole window at the lanes' width, the end of a block a byte at a time.
template <typename Lanes>
VESKA_ALWAYS_INLINE byte_bits bits_of(const char* p, size_t len) {
  return len >= 64 ? Lanes::bits(p) : lanes_scalar::bits_of(p, len, false);
}
template <typename Lanes>
VESKA_ALWAYS_INLINE byte_bits head_bits_of(const char* p, size_t len) {
  return len >= 64 ? Lanes::head_bits(p) : lanes_scalar::bits_of(p, len, true);
}

}  // namespace veska

#endif  // VESKA_SIMD_LANES_H_

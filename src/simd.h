// The vector widths of the fast paths: which one is in use, chosen once
// from what the processor has, and the searches written for every width.
// The widths' code itself lives in simd_lanes.h; nothing outside this
// module and the head notes names a processor feature.
#ifndef VESKA_SIMD_H_
#define VESKA_SIMD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veska {

// A width in bits; scalar works a byte at a time and runs everywhere.
enum class simd_width : unsigned { scalar = 0, w128 = 128, w256 = 256, w512 = 512 };

// The width the fast paths use: the widest this processor has, learned at
// the first use, or the one a test chose.
simd_width simd_width_in_use();

// Every width this processor runs, scalar first and the widest last.
std::vector<simd_width> simd_widths_here();

// Makes `w` the width in use; false, changing nothing, when the processor
// lacks it. For tests, which run every width in turn; the program keeps
// the widest.
bool use_simd_width(simd_width w);

// The LFs and colons of 64 bytes, bit i standing for byte i; for a head
// walk also its 's' in either case.
struct byte_bits {
  uint64_t lf = 0;
  uint64_t colon = 0;
  uint64_t ess = 0;
};

// The LF that begins the first "\n#! rnews " lying wholly in [p, end), or
// nullptr, at the width in use.
const char* find_line_marker(const char* p, const char* end);

}  // namespace veska

#endif  // VESKA_SIMD_H_

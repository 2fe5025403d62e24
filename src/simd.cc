// The choice of vector width, and the batch line search at every width.
#include "simd.h"

#include <atomic>
#include <cstring>

#include "batch_format.h"
#include "platform/platform.h"
#include "simd_lanes.h"

namespace veska {

namespace {

// The width in use, in bits; -1 until the processor is first asked.
constinit std::atomic<int> chosen_width{-1};

// A LF followed by the marker: a batch line that begins after the first
// byte of a fill.
constexpr char kLineMarker[] = "\n#! rnews ";
constexpr size_t kLineMarkerLen = kBatchMarkerLen + 1;

// The first line marker wholly within [at, end), or nullptr, byte by byte:
// the scalar width, and the tail the vector searches leave.
const char* find_line_marker_from(const char* at, const char* end) {
  if (end - at < static_cast<ptrdiff_t>(kLineMarkerLen)) return nullptr;
  const char* const last = end - kLineMarkerLen;  // the last place a marker can start
  for (; at <= last; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(last - at) + 1));
    if (at == nullptr) return nullptr;
    if (std::memcmp(at, kLineMarker, kLineMarkerLen) == 0) return at;
  }
  return nullptr;
}

// Article bodies are most of a feed, so they are searched 64 positions at
// a time for a LF followed by '#', the rare pair that begins every marker;
// only there is the whole marker compared.
template <typename Lanes>
VESKA_ALWAYS_INLINE const char* find_line_marker_with(const char* p, const char* end) {
  if constexpr (Lanes::kScalar) {
    return find_line_marker_from(p, end);
  } else {
    const char* at = p;
    // Each window's pairs read 65 bytes and its markers 10 from each of
    // its 64 positions.
    for (; end - at >= static_cast<ptrdiff_t>(64 + kLineMarkerLen - 1); at += 64) {
      for (uint64_t m = Lanes::pairs(at, '\n', '#'); m != 0; m &= m - 1) {
        const char* c = at + __builtin_ctzll(m);
        if (std::memcmp(c, kLineMarker, kLineMarkerLen) == 0) return c;
      }
    }
    return find_line_marker_from(at, end);
  }
}

}  // namespace

simd_width simd_width_in_use() {
  int w = chosen_width.load(std::memory_order_relaxed);
  if (w < 0) {
    w = static_cast<int>(processor_vector_bits());
    chosen_width.store(w, std::memory_order_relaxed);
  }
  return static_cast<simd_width>(w);
}

std::vector<simd_width> simd_widths_here() {
  std::vector<simd_width> widths;
  const unsigned most = processor_vector_bits();
  for (const simd_width w :
       {simd_width::scalar, simd_width::w128, simd_width::w256, simd_width::w512}) {
    if (static_cast<unsigned>(w) <= most) widths.push_back(w);
  }
  return widths;
}

bool use_simd_width(simd_width w) {
  if (static_cast<unsigned>(w) > processor_vector_bits()) return false;
  chosen_width.store(static_cast<int>(w), std::memory_order_relaxed);
  return true;
}

const char* find_line_marker(const char* p, const char* end) {
  return at_width(simd_width_in_use(), [&]<typename Lanes>() VESKA_INLINE_BODY {
    return find_line_marker_with<Lanes>(p, end);
  });
}

}  // namespace veska

// The head notes, taken in the read-ahead thread: the batch lines of a
// block, and the heads after them, classed 64 bytes at a time at the
// vector width in use. Everything here runs in that thread but
// note_head_lines, which the header scan calls, and which reads nothing
// but its arguments; the reader's side of the notes is in
// head_notes_reader.cc.
#include "head_notes.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "batch_count.h"
#include "batch_format.h"
#include "lists.h"
#include "simd.h"
#include "simd_lanes.h"

namespace veska {

// The notes' limits, held to the blocks the program reads ahead
// (kFeedReadSize bytes). Their offsets reach every byte of a block;
static_assert(kFeedReadSize <= block_notes::kMaxBlockSize);
// every batch line is noted in a block of articles 64 bytes long on average;
static_assert(block_notes::kMaxMarkers >= kFeedReadSize / 64);
// no room is kept for more batch lines than a block holds (10 bytes each);
static_assert(block_notes::kMaxMarkers <= kFeedReadSize / (1 + kBatchMarkerLen));
// a head follows each batch line;
static_assert(block_notes::kMaxHeads == block_notes::kMaxMarkers);
// every head line is noted in a block of lines 16 bytes long on average;
static_assert(block_notes::kMaxLines >= kFeedReadSize / 16);
// one Newsgroups line of each head has room;
static_assert(block_notes::kMaxSpans >= block_notes::kMaxHeads);
// and a block's notes take no more room than twice the block.
static_assert(kNotesRoom <= 2 * kFeedReadSize);

namespace {

// The sum a + b + carry, with the carry out.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
  uint64_t sum;
  const bool c1 = __builtin_add_overflow(a, b, &sum);
  const bool c2 = __builtin_add_overflow(sum, carry, &sum);
  carry = c1 || c2 ? 1 : 0;
  return sum;
}

// Notes whole the head that begins at `p`: its end and its Newsgroups
// lines, all the header scan needs to match the head and pass it whole,
// when it ends in the block, within the slot table, and its Newsgroups
// lines are few. Returns false, noting nothing, otherwise.
//
// Its lines are found 64 bytes at a time, without a walk from line to
// line: a line that holds a colon is one whose colon's carry, added to the
// bits of the bytes that are not LFs, runs up through the line to set its
// LF. The head ends at the first line without one that does not continue
// the line before it (blank-led, past the first line).
template <typename Lanes>
VESKA_ALWAYS_INLINE bool note_whole_head(const line_matcher& types, const char* data,
                                         const char* end, const char* p, block_notes& notes,
                                         block_notes::head& head) {
  const char* ng_colon[block_notes::kMaxWholeHeadSpans];
  size_t ng_cnt = 0;
  uint64_t colon_carry = 0;
  uint64_t ess_before = 0;
  uint64_t lf_before = 0;  // the LFs of the window before
  for (const char* q = p; q < end; q += 64) {
    const byte_bits b = head_bits_of<Lanes>(q, static_cast<size_t>(end - q));
    const uint64_t with_colon = add_carry(~b.lf, b.colon, colon_carry);
    // A line without a colon ends the head, unless it continues the line
    // before it. Those are few: each is looked at by itself.
    uint64_t ends = 0;
    for (uint64_t c = b.lf & ~with_colon; c != 0; c &= c - 1) {
      const uint64_t below = b.lf & ((c & (0 - c)) - 1);
      // Where the line begins: after a LF of this window or of the one
      // before, or else after the last one before those, looked for only
      // now, as it is seldom needed.
      const char* start = p;
      if (below != 0) {
        start = q + 64 - __builtin_clzll(below);
      } else if (lf_before != 0) {
        start = q - __builtin_clzll(lf_before);
      } else if (q > p) {
        const void* lf = memrchr(p, '\n', static_cast<size_t>(q - p));
        if (lf != nullptr) start = static_cast<const char*>(lf) + 1;
      }
      if (start == p || (*start != ' ' && *start != '\t')) {
        ends = c & (0 - c);
        break;
      }
    }
    // Every bit below the head's end, in this window.
    const uint64_t in_head = ends != 0 ? (ends & (0 - ends)) - 1 : ~uint64_t{0};
    for (uint64_t c = b.colon & ((b.ess << 1) | ess_before) & in_head; c != 0; c &= c - 1) {
      const char* colon = q + __builtin_ctzll(c);
      if (static_cast<size_t>(colon - data) < types.reach()) return false;
      if (!types.newsgroups_at_colon(colon)) continue;
      if (ng_cnt == block_notes::kMaxWholeHeadSpans) return false;
      ng_colon[ng_cnt++] = colon;
    }
    ess_before = b.ess >> 63;
    lf_before = b.lf;
    if (ends == 0) continue;
    const char* const end_lf = q + __builtin_ctzll(ends);
    if (static_cast<size_t>(end_lf - p) > kMaxLineLen) return false;
    if (notes.spans.room() < ng_cnt) return false;
    head.kind = block_notes::head_kind::whole;
    head.first_line = 0;
    head.first_span = static_cast<uint16_t>(notes.spans.size());
    const char* noted_start = nullptr;  // the line of the span noted last
    for (size_t i = 0; i < ng_cnt; ++i) {
      const char* colon = ng_colon[i];
      const char* start = colon;
      while (start > p && start[-1] != '\n') --start;
      // A line holding "Newsgroups:" more than once is still one line,
      // matched once.
      if (start == noted_start) continue;
      noted_start = start;
      // A folded line is never a Newsgroups line.
      if (start != p && (*start == ' ' || *start == '\t')) continue;
      const char* lf = static_cast<const char*>(std::memchr(colon, '\n', end_lf + 1 - colon));
      const std::string_view line(start, static_cast<size_t>(lf - start));
      if (head.keyed_line == 0) {
        head.key = wanted_hash(first_newsgroup(line));
        head.keyed_line = static_cast<uint32_t>(start - data);
      }
      notes.spans.push_back(
          {static_cast<uint32_t>(start - data), static_cast<uint32_t>(lf - data)});
    }
    head.span_cnt = static_cast<uint8_t>(notes.spans.size() - head.first_span);
    const char* last = end_lf;
    while (last > p && last[-1] != '\n') --last;
    head.last_line = static_cast<uint32_t>(last - data);
    head.body = static_cast<uint32_t>(end_lf + 1 - data);
    return true;
  }
  return false;
}

// The colons of a line, as far as kMaxColons of them, for the matcher.
class colon_list {
 public:
  static constexpr size_t kMaxColons = 64;
  void clear() { cnt_ = 0; }
  bool add(uint32_t offset) {
    if (cnt_ == kMaxColons) return false;
    at_[cnt_++] = offset;
    return true;
  }
  bool full() const { return cnt_ == kMaxColons; }
  std::span<const uint32_t> offsets() const { return {at_, cnt_}; }

 private:
  uint32_t at_[kMaxColons];
  size_t cnt_ = 0;
};

// Notes line by line the head whose first line begins at `p`: each line,
// as far as they lie whole in the block before `end` and `lines` has room,
// with the class the header scan would give it. Sets the head's body once
// the line that ends it is noted, and its key. The LFs and colons of 64
// bytes at a time are taken in order, so that a line costs no more than
// its LF and its colons. With `kAtColons`, the header types all end in
// ':', so a line's class is gathered at its colons; otherwise the colons
// are listed for the matcher. With `kKeyed` false the head's key is not
// wanted: its Newsgroups lines were matched already.
template <typename Lanes, bool kAtColons, bool kKeyed = true>
VESKA_ALWAYS_INLINE void note_lines(const line_matcher& types, const char* data, const char* end,
                                    const char* p, noted_list<block_notes::line>& lines,
                                    block_notes::head& head) {
  constexpr uint32_t kBoth = line_matcher::kIncluded | line_matcher::kNewsgroups;
  const uint32_t base = types.all_included() ? line_matcher::kIncluded : 0;
  colon_list colons;
  bool keyed = false;
  // Of the line at hand:
  const char* line_start = p;
  bool folded = false;  // it continues the line before it
  bool has_colon = false;
  bool near_start = false;  // a colon too near the block's start to look back from
  uint32_t seen = base;
  // Only a head that begins so near may have colons too near the start.
  const bool near_data_start = static_cast<size_t>(p - data) < types.reach();
  for (const char* q = p; q < end && !lines.full(); q += 64) {
    const byte_bits b = bits_of<Lanes>(q, static_cast<size_t>(end - q));
    for (uint64_t at = b.lf | b.colon; at != 0; at &= at - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(at));
      const char* const c = q + i;
      if (((b.lf >> i) & 1) == 0) {
        has_colon = true;
        if (folded || near_start) continue;
        if constexpr (kAtColons) {
          if (near_data_start && static_cast<size_t>(c - data) < types.reach()) {
            near_start = true;
          } else if (seen != kBoth) {
            seen |= types.at_colon(c);
          }
        } else {
          colons.add(static_cast<uint32_t>(c - line_start));
        }
        continue;
      }
      if (static_cast<size_t>(c - line_start) > kMaxLineLen) return;
      const std::string_view line(line_start, static_cast<size_t>(c - line_start));
      uint32_t cls = kLineEndsHead;
      if (folded) {
        cls = kLineFolded;
      } else if (has_colon) {
        line_class kind{};
        if (kAtColons && !near_start) {
          kind = {(seen & line_matcher::kIncluded) != 0, (seen & line_matcher::kNewsgroups) != 0};
        } else if (!kAtColons && !colons.full()) {
          kind = types.classify(line, colons.offsets());
        } else {
          kind = types.classify(
              line, static_cast<const char*>(std::memchr(line_start, ':', line.size())));
        }
        cls = (kind.included ? kLineIncluded : 0) | (kind.newsgroups ? kLineNewsgroups : 0);
        // The key: the hash of the first name of the first Newsgroups line.
        if (kKeyed && kind.newsgroups && !keyed) {
          head.key = wanted_hash(first_newsgroup(line));
          head.keyed_line = static_cast<uint32_t>(line_start - data);
          keyed = true;
        }
      }
      lines.push_back({static_cast<uint32_t>(c - data), cls});
      if (cls == kLineEndsHead) {
        head.body = static_cast<uint32_t>(c + 1 - data);
        return;
      }
      if (lines.full()) return;
      line_start = c + 1;
      folded = line_start < end && (*line_start == ' ' || *line_start == '\t');
      has_colon = false;
      near_start = false;
      seen = base;
      colons.clear();
    }
  }
}

// Notes the head after the batch line whose marker's LF is at `marker`:
// whole where note_whole_head can, which needs types that all end in ':',
// and line by line otherwise. Returns the LF of the batch line at which the
// article's count, checked in the block, ends it, or nullptr.
template <typename Lanes, bool kAtColons>
VESKA_ALWAYS_INLINE const char* note_head_after(const line_matcher& types, const char* data,
                                                const char* end, const char* marker,
                                                block_notes& notes) {
  if (notes.heads.full()) return nullptr;
  // The head begins after the batch line that the marker begins.
  const char* const batch_line = marker + 1;
  const auto* lf = static_cast<const char*>(std::memchr(
      batch_line, '\n', std::min(static_cast<size_t>(end - batch_line), kMaxLineLen + 1)));
  if (lf == nullptr) return nullptr;
  const char* const p = lf + 1;
  block_notes::head head{};
  head.start = static_cast<uint32_t>(p - data);
  // Most heads need no more than their end and their Newsgroups lines:
  // all of a head not selected, or read with no header list. The header
  // scan classes the lines of the others itself (note_head_lines).
  if (kAtColons && note_whole_head<Lanes>(types, data, end, p, notes, head)) {
    notes.heads.push_back(head);
  } else {
    head.first_line = static_cast<uint16_t>(notes.lines.size());
    note_lines<Lanes, kAtColons>(types, data, end, p, notes.lines, head);
    head.line_cnt = static_cast<uint16_t>(notes.lines.size() - head.first_line);
    if (head.line_cnt == 0) return nullptr;
    notes.heads.push_back(head);
  }
  if (head.body == 0) return nullptr;
  // The count checks out as the reader checks it (conf_page::scan): it ends
  // at or past the head, and a LF and a batch marker stand there.
  const int64_t ends_at =
      count_end(p - data, parse_byte_count(std::string_view(batch_line, lf - batch_line)));
  if (ends_at < head.body || ends_at + static_cast<int64_t>(kBatchMarkerLen) > end - data) {
    return nullptr;
  }
  const char* const next = data + ends_at - 1;
  if (*next != '\n' || std::memcmp(next + 1, kBatchMarker, kBatchMarkerLen) != 0) return nullptr;
  notes.framed.push_back(
      {static_cast<uint32_t>(marker - data), static_cast<uint32_t>(next - data)});
  return next;
}

// Notes the batch lines of a block and the heads after them, passing over
// the bodies their counts frame.
template <typename Lanes, bool kAtColons>
VESKA_ALWAYS_INLINE void note_block(const line_matcher& types, const char* data, size_t len,
                                    block_notes& notes) {
  const char* const end = data + len;
  for (const char* at = find_line_marker(data, end); at != nullptr;) {
    if (notes.markers.full()) {
      notes.markers_whole = false;
      return;
    }
    notes.markers.push_back(static_cast<uint32_t>(at - data));
    const char* const framed_to = note_head_after<Lanes, kAtColons>(types, data, end, at, notes);
    at = framed_to != nullptr ? framed_to : find_line_marker(at + 1, end);
  }
}

}  // namespace

void take_notes(const line_matcher& types, const char* data, size_t len, block_notes& notes) {
  notes.markers.clear();
  notes.heads.clear();
  notes.lines.clear();
  notes.spans.clear();
  notes.framed.clear();
  notes.markers_whole = true;
  at_width(simd_width_in_use(), [&]<typename Lanes>() VESKA_INLINE_BODY {
    if (types.colon_types()) {
      note_block<Lanes, true>(types, data, len, notes);
    } else {
      note_block<Lanes, false>(types, data, len, notes);
    }
  });
}

void note_head_lines(const line_matcher& types, const char* data, size_t len, size_t start,
                     noted_list<block_notes::line>& lines) {
  lines.clear();
  at_width(simd_width_in_use(), [&]<typename Lanes>() VESKA_INLINE_BODY {
    const char* const end = data + len;
    block_notes::head head{};
    if (types.colon_types()) {
      note_lines<Lanes, true, false>(types, data, end, data + start, lines, head);
    } else {
      note_lines<Lanes, false, false>(types, data, end, data + start, lines, head);
    }
  });
}

}  // namespace veska

#include "select.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "settings.h"

namespace veska {

std::string line_buf;
std::string_view ah[kMaxAh];
int ah_cnt = 0;
bool ah_written[kMaxAh];
int32_t byte_cnt = 0;
uint32_t excl_cnt = 0;
bool selected = false;
std::string_view ng_list[kMaxNg];
int ng_cnt = 0;
int64_t msg_cnt = 0;
int64_t total_msg_cnt = 0;

namespace {

// Copies of head lines, for the slots whose lines no longer lie in the
// reader's fill: the batch line, and any line of a head that crossed fills.
std::string ah_copy[kMaxAh];

// Head lines are many and short; they are gathered and written in blocks.
constexpr size_t kOutBufSize = 1 << 18;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank_led(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The classes note_heads gives head lines.
constexpr uint32_t kLineEndsHead = 1;    // no colon, and no header before it continues
constexpr uint32_t kLineFolded = 2;      // continues the header line before it
constexpr uint32_t kLineIncluded = 4;    // a header line that goes into the output
constexpr uint32_t kLineNewsgroups = 8;  // a header line holding "Newsgroups:"

}  // namespace

// ---- out_batch ---------------------------------------------------------------

out_batch::out_batch() : buf_(kOutBufSize) {}

void out_batch::reset(int fd) {
  fd_ = fd;
  used_ = 0;
  failed_ = false;
  error_ = 0;
}

void out_batch::write_through(const char* data, size_t len) {
  if (!failed_ && !write_all(fd_, data, len)) {
    failed_ = true;
    error_ = last_error();
  }
}

void out_batch::put(const char* data, size_t len) {
  if (failed_) return;
  if (used_ + len > buf_.size()) {
    write_through(buf_.data(), used_);
    used_ = 0;
    // Article text arrives in stretches of up to a whole fill; those go
    // straight to the file rather than through the buffer.
    if (len >= buf_.size() / 2) {
      write_through(data, len);
      return;
    }
  }
  std::memcpy(buf_.data() + used_, data, len);
  used_ += len;
}

bool out_batch::flush() {
  if (used_ > 0) {
    write_through(buf_.data(), used_);
    used_ = 0;
  }
  return !failed_;
}

// ---- Header scan ---------------------------------------------------------------

std::string& trim_blanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int32_t parse_byte_count(std::string_view batch_line) {
  while (!batch_line.empty() && batch_line.back() == ' ') batch_line.remove_suffix(1);
  size_t blank = batch_line.rfind(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view s = batch_line.substr(blank);
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(s[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

// The hashes first_wanted files the names of ng_list under.
uint64_t ng_hash[kMaxNg];

// Prints the verbose lead of a Newsgroups line and lists its names in
// ng_list, with their hashes.
void list_newsgroups(std::string_view line) {
  ng_cnt = 0;
  if (settings.verbose) {
    console& con = the_console();
    con.color(kYellow);
    // "\r\n%14s ": the batch line right-aligned in 14 columns, its control
    // bytes escaped first so that the width counts what is shown.
    const std::string batch_line = escaped_article(ah[0]);
    static constexpr std::string_view kLead = "\r\n              ";
    con.print(kLead.substr(0, 2 + (batch_line.size() < 14 ? 14 - batch_line.size() : 0)));
    con.print(batch_line);
    con.print(" ");
    con.color(kBrown);
    con.print(escaped_article(line));
    con.color(kWhite);
  }

  // The names start after "Newsgroups:" and its blank, whatever those 12
  // characters hold; a bare "Newsgroups:" has an empty list.
  std::string_view list = line.size() > 12 ? line.substr(12) : std::string_view();
  for (;;) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (ng_cnt < kMaxNg) {
      ng_hash[ng_cnt] = wanted_hash(name);
      ng_list[ng_cnt++] = name;
    } else {
      log_msg("'Newsgroups:' list exceeded.");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Decides from the names in ng_list whether the article is selected.
void match_listed() {
  selected = false;
  for (int n = 0; n < ng_cnt; ++n) {
    // A name longer than a slot holds matches nothing; no wanted entry is
    // that long anyway.
    if (ng_list[n].size() > kMaxNgLen) continue;
    const int w = first_wanted(ng_list[n], ng_hash[n]);
    if (w < 0) continue;
    // The first match wins: the article's names in order, then the list's.
    we_want_entry& entry = *we_want[w];
    if (settings.verbose) {
      console& con = the_console();
      con.color(kRed);
      con.print(" = ");
      con.print(escaped(entry.view()));
      con.color(kLightRed);
      con.print(" <--match!");
      con.color(kWhite);
    }
    selected = true;
    ++entry.count;
    ++msg_cnt;
    ++total_msg_cnt;
    return;
  }
}

}  // namespace

void match_newsgroups(std::string_view line) {
  list_newsgroups(line);
  match_listed();
}

namespace {

// The LFs and colons of up to 64 bytes, bit i standing for byte i; for a
// whole head also its 's' in either case.
struct byte_bits {
  uint64_t lf = 0;
  uint64_t colon = 0;
  uint64_t ess = 0;
};

// The bits of up to 64 bytes a byte at a time: the end of a block.
byte_bits bits_by_byte(const char* p, size_t len) {
  byte_bits b;
  for (size_t i = 0; i < std::min<size_t>(len, 64); ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if (p[i] == '\n') b.lf |= bit;
    if (p[i] == ':') b.colon |= bit;
    if ((p[i] | 0x20) == 's') b.ess |= bit;
  }
  return b;
}

// Sixteen bytes at a time, as every x86-64 processor can.
struct bits_narrow {
  static byte_bits of(const char* p, size_t len) { return bits<false>(p, len); }
  static byte_bits head_of(const char* p, size_t len) { return bits<true>(p, len); }

 private:
  template <bool kHead>
  static byte_bits bits(const char* p, size_t len) {
#if defined(__x86_64__)
    if (len >= 64) {
      byte_bits b;
      auto mask = [](__m128i eq) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq)));
      };
      for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        b.lf |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))) << (16 * i);
        b.colon |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))) << (16 * i);
        if constexpr (kHead) {
          b.ess |= mask(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('s')))
                   << (16 * i);
        }
      }
      return b;
    }
#endif
    return bits_by_byte(p, len);
  }
};

#if defined(__x86_64__)
// All 64 at once where the processor has AVX-512.
struct bits_wide {
  __attribute__((target("avx512f,avx512bw"))) static byte_bits of(const char* p, size_t len) {
    if (len < 64) return bits_by_byte(p, len);
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':')), 0};
  }
  __attribute__((target("avx512f,avx512bw"))) static byte_bits head_of(const char* p, size_t len) {
    if (len < 64) return bits_by_byte(p, len);
    const __m512i v = _mm512_loadu_si512(p);
    return {
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':')),
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('s'))};
  }
};
#endif

// The sum a + b + carry, with the carry out.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
  uint64_t sum;
  const bool c1 = __builtin_add_overflow(a, b, &sum);
  const bool c2 = __builtin_add_overflow(sum, carry, &sum);
  carry = c1 || c2 ? 1 : 0;
  return sum;
}

// Notes whole the head that begins at `p`, when the header scan, with no
// header list, needs only its end and its Newsgroups lines: it ends in the
// block, within the slot table, and its Newsgroups lines are few. Returns
// false, noting nothing, otherwise.
//
// Its lines are found 64 bytes at a time, without a walk from line to
// line: a line that holds a colon is one whose colon's carry, added to the
// bits of the bytes that are not LFs, runs up through the line to set its
// LF. The head ends at the first line without one that does not continue
// the line before it (blank-led, past the first line).
template <typename Bits>
__attribute__((always_inline)) inline bool note_whole_head(const char* data, const char* end,
                                                           const char* p, block_notes& notes,
                                                           block_notes::head& head) {
  constexpr int kMaxNgLines = 8;
  const line_matcher& types = ht_line_matcher();
  const char* ng_colon[kMaxNgLines];
  int ng_cnt = 0;
  uint64_t colon_carry = 0;
  const char* last_lf = p - 1;  // the last LF before the window
  uint64_t ess_before = 0;
  size_t lf_cnt = 0;
  for (const char* q = p; q < end; q += 64) {
    const byte_bits b = Bits::head_of(q, static_cast<size_t>(end - q));
    const uint64_t with_colon = add_carry(~b.lf, b.colon, colon_carry);
    // A line without a colon ends the head, unless it continues the line
    // before it. Those are few: each is looked at by itself.
    uint64_t ends = 0;
    for (uint64_t c = b.lf & ~with_colon; c != 0; c &= c - 1) {
      const uint64_t below = b.lf & ((c & (0 - c)) - 1);
      const char* start = below != 0 ? q + 64 - __builtin_clzll(below) : last_lf + 1;
      if (start == p || (*start != ' ' && *start != '\t')) {
        ends = c & (0 - c);
        break;
      }
    }
    if (b.lf != 0) last_lf = q + 63 - __builtin_clzll(b.lf);
    // Every bit below the head's end, in this window.
    const uint64_t in_head = ends != 0 ? (ends & (0 - ends)) - 1 : ~uint64_t{0};
    for (uint64_t c = b.colon & ((b.ess << 1) | ess_before) & in_head; c != 0; c &= c - 1) {
      const char* colon = q + __builtin_ctzll(c);
      if (static_cast<size_t>(colon - data) < types.reach()) return false;
      if ((types.at_colon(colon) & line_matcher::kNewsgroups) == 0) continue;
      if (ng_cnt == kMaxNgLines) return false;
      ng_colon[ng_cnt++] = colon;
    }
    ess_before = b.ess >> 63;
    if (ends == 0) {
      lf_cnt += static_cast<size_t>(__builtin_popcountll(b.lf));
      if (lf_cnt >= kMaxAh) return false;
      continue;
    }
    // The lines before the one that ends the head, and that one.
    lf_cnt += static_cast<size_t>(__builtin_popcountll(b.lf & in_head));
    if (lf_cnt > kMaxAh - 1) return false;
    const char* const end_lf = q + __builtin_ctzll(ends);
    if (static_cast<size_t>(end_lf - p) > kMaxLineLen) return false;
    if (notes.spans.room() < static_cast<size_t>(ng_cnt)) return false;
    head.first_line = static_cast<uint32_t>(notes.spans.size());
    for (int i = 0; i < ng_cnt; ++i) {
      const char* colon = ng_colon[i];
      const char* start = colon;
      while (start > p && start[-1] != '\n') --start;
      // A folded line is never a Newsgroups line.
      if (start != p && (*start == ' ' || *start == '\t')) continue;
      const char* lf = static_cast<const char*>(std::memchr(colon, '\n', end_lf + 1 - colon));
      const std::string_view line(start, static_cast<size_t>(lf - start));
      if (head.keyed_line == 0 && line.size() > 12) {
        const std::string_view names = line.substr(12);
        head.key = wanted_hash(names.substr(0, names.find(',')));
        head.keyed_line = static_cast<uint32_t>(start - data);
      }
      notes.spans.push_back(
          {static_cast<uint32_t>(start - data), static_cast<uint32_t>(lf - data)});
    }
    head.line_cnt = static_cast<uint32_t>(notes.spans.size()) - head.first_line;
    const char* last = end_lf;
    while (last > p && last[-1] != '\n') --last;
    head.last_line = static_cast<uint32_t>(last - data);
    head.body = static_cast<uint32_t>(end_lf + 1 - data);
    return true;
  }
  return false;
}

// Walks the lines of a block with the LFs and colons of 64 bytes at a time
// in hand: a head line costs a few bit operations rather than a search for
// its end and another for its colons.
template <typename Bits>
class line_walker {
 public:
  explicit line_walker(const char* end) : end_(end) {}

  // The line that begins at `p`: false when the block ends before its LF.
  // Otherwise sets `lf`. Hands the line's colons, in order, to `on_colon`
  // until it returns false.
  template <typename OnColon>
  __attribute__((always_inline)) bool next(const char* p, const char*& lf, OnColon&& on_colon) {
    bool more = true;
    for (;;) {
      if (window_ == nullptr || p < window_ || p >= window_ + 64) {
        if (p >= end_) return false;
        window_ = p;
        bits_ = Bits::of(p, static_cast<size_t>(end_ - p));
      }
      const unsigned shift = static_cast<unsigned>(p - window_);
      const uint64_t lfs = bits_.lf >> shift;
      uint64_t colons = bits_.colon >> shift;
      if (lfs != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(lfs));
        colons &= (uint64_t{1} << at) - 1;  // at < 64: a bit below it is set
        for (; more && colons != 0; colons &= colons - 1)
          more = on_colon(p + __builtin_ctzll(colons));
        lf = p + at;
        return true;
      }
      for (; more && colons != 0; colons &= colons - 1)
        more = on_colon(p + __builtin_ctzll(colons));
      if (end_ - window_ <= 64) return false;
      p = window_ + 64;
    }
  }

 private:
  const char* const end_;
  const char* window_ = nullptr;  // the first of the bytes bits_ stands for
  byte_bits bits_;
};

// The colons of a line, as far as kMaxColons of them, for classify_line.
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

// Notes the heads of a block. With `kAtColons`, the header types all end in
// ':', so a line's class is gathered at its colons as the walk finds them;
// otherwise the colons are listed for classify_line.
template <typename Bits, bool kAtColons>
__attribute__((always_inline)) inline void note_heads_with(const char* data, size_t len,
                                                           block_notes& notes) {
  constexpr uint32_t kBoth = line_matcher::kIncluded | line_matcher::kNewsgroups;
  const char* const end = data + len;
  const line_matcher& types = ht_line_matcher();
  const uint32_t base = types.all_included() ? line_matcher::kIncluded : 0;
  line_walker<Bits> walk(end);
  colon_list colons;
  for (const uint32_t marker : notes.markers) {
    if (notes.heads.full()) return;
    // The head begins after the batch line that the marker begins.
    const char* p = data + marker + 1;
    const char* lf;
    if (!walk.next(p, lf, [](const char*) { return false; }) ||
        static_cast<size_t>(lf - p) > kMaxLineLen) {
      return;
    }
    p = lf + 1;
    block_notes::head head{
        static_cast<uint32_t>(p - data), static_cast<uint32_t>(notes.lines.size()), 0, 0, 0, 0, 0};
    // With no header list, most heads need no more than their end and
    // their Newsgroups lines.
    if (kAtColons && types.all_included() && note_whole_head<Bits>(data, end, p, notes, head)) {
      notes.heads.push_back(head);
      continue;
    }
    bool keyed = false;
    // The same walk as the header scan's, as far as the block goes.
    for (bool after_header = false; !notes.lines.full(); after_header = true) {
      const bool folded = after_header && p < end && (*p == ' ' || *p == '\t');
      bool has_colon = false;
      bool near_start = false;  // a colon too near the block's start to look back from
      uint32_t seen = base;
      colons.clear();
      const char* const line_start = p;
      const bool whole = walk.next(p, lf, [&](const char* colon) {
        has_colon = true;
        if (folded) return false;
        if constexpr (kAtColons) {
          if (static_cast<size_t>(colon - data) < types.reach()) {
            near_start = true;
            return false;
          }
          seen |= types.at_colon(colon);
          return seen != kBoth;
        } else {
          return colons.add(static_cast<uint32_t>(colon - line_start));
        }
      });
      if (!whole || static_cast<size_t>(lf - p) > kMaxLineLen) break;
      const std::string_view line(p, static_cast<size_t>(lf - p));
      uint32_t cls = kLineEndsHead;
      if (folded) {
        cls = kLineFolded;
      } else if (has_colon) {
        line_class kind{};
        if (kAtColons && !near_start) {
          kind = {(seen & line_matcher::kIncluded) != 0, (seen & line_matcher::kNewsgroups) != 0};
        } else if (!kAtColons && !colons.full()) {
          kind = classify_line(line, colons.offsets());
        } else {
          kind = classify_line(line, static_cast<const char*>(std::memchr(p, ':', line.size())));
        }
        cls = (kind.included ? kLineIncluded : 0) | (kind.newsgroups ? kLineNewsgroups : 0);
        // The key: the hash of the first name of the first Newsgroups line.
        if (kind.newsgroups && !keyed && line.size() > 12) {
          const std::string_view names = line.substr(12);
          head.key = wanted_hash(names.substr(0, names.find(',')));
          head.keyed_line = static_cast<uint32_t>(p - data);
          keyed = true;
        }
      }
      notes.lines.push_back({static_cast<uint32_t>(lf - data), cls});
      p = lf + 1;
      if (cls == kLineEndsHead) {
        head.body = static_cast<uint32_t>(p - data);
        break;
      }
    }
    head.line_cnt = static_cast<uint32_t>(notes.lines.size()) - head.first_line;
    if (head.line_cnt > 0) notes.heads.push_back(head);
  }
}

template <typename Bits>
__attribute__((always_inline)) inline void note_heads_with(const char* data, size_t len,
                                                           block_notes& notes) {
  if (ht_line_matcher().colon_types()) {
    note_heads_with<Bits, true>(data, len, notes);
  } else {
    note_heads_with<Bits, false>(data, len, notes);
  }
}

void note_heads_narrow(const char* data, size_t len, block_notes& notes) {
  note_heads_with<bits_narrow>(data, len, notes);
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) void note_heads_wide(const char* data, size_t len,
                                                                 block_notes& notes) {
  note_heads_with<bits_wide>(data, len, notes);
}
const bool have_avx512 = __builtin_cpu_supports("avx512bw");
#endif

}  // namespace

void note_heads(const char* data, size_t len, block_notes& notes) {
  note_heads_in(data, len, notes, 512);
}

void note_heads_in(const char* data, size_t len, block_notes& notes, unsigned bits) {
#if defined(__x86_64__)
  if (bits >= 512 && have_avx512) return note_heads_wide(data, len, notes);
#else
  (void)bits;
#endif
  note_heads_narrow(data, len, notes);
}

namespace {

// Asks the processor to load what the scan of a head a little ahead will
// look at first: its batch line, its Newsgroups line and the answer for its
// first newsgroup. The reader's bytes were read in by the other thread.
void load_ahead(const conf_page& reader) {
  constexpr size_t kHeadsAhead = 2;
  const block_notes::head* next = reader.noted_head_ahead(kHeadsAhead);
  if (next == nullptr) return;
  const char* data = reader.fill_data();
  // The batch line ends right before the head: most are shorter than 32
  // bytes.
  __builtin_prefetch(data + (next->start > 32 ? next->start - 32 : 0));
  __builtin_prefetch(data + next->start - 1);
  if (next->body != 0) __builtin_prefetch(data + next->body);
  if (next->keyed_line == 0) return;
  __builtin_prefetch(data + next->keyed_line);
  __builtin_prefetch(data + next->keyed_line + 64);
  prefetch_wanted(next->key);
}

// Makes every stored slot hold its own copy, before the reader refills the
// buffer that the slots view.
void keep_slots() {
  for (int i = 1; i < ah_cnt; ++i) {
    if (ah[i].data() == ah_copy[i].data()) continue;
    ah_copy[i].assign(ah[i]);
    ah[i] = ah_copy[i];
  }
}

}  // namespace

namespace {

// A head passed whole: its lines, the one that ended it included, with
// their LFs, where they lie in the reader's fill; empty when the head was
// read line by line into the slots.
std::string_view whole_head;

// The header scan of a head the read-ahead thread noted whole: only its
// Newsgroups lines are looked at, in order, as the scan line by line would
// meet them; no line of it is past the slot table or left out.
void scan_whole_head(conf_page& reader, const block_notes::head& h) {
  const char* fill = reader.fill_data();
  for (const block_notes::span& s : reader.noted_spans(h)) {
    list_newsgroups(std::string_view(fill + s.start, s.end - s.start));
    match_listed();
  }
  whole_head = reader.take_whole_head(h);
  const size_t last = h.last_line - h.start;
  line_buf.assign(whole_head.substr(last, whole_head.size() - last - 1));
}

}  // namespace

void scan_headers(conf_page& reader) {
  ah_cnt = 1;
  selected = false;
  excl_cnt = 0;
  whole_head = {};
  ah_copy[0] = line_buf;
  ah[0] = ah_copy[0];
  byte_cnt = parse_byte_count(ah[0]);
  const block_notes::head* const noted_head = reader.noted_head();
  if (noted_head != nullptr) {
    load_ahead(reader);
    if (noted_head->last_line != 0) return scan_whole_head(reader, *noted_head);
  }

  // A blank-led line after a header line continues it: it shares that
  // line's fate, so a folded header is kept or left out whole.
  bool after_header = false;
  bool last_included = false;
  // The names of a Newsgroups line are looked up once the lines after it
  // have been scanned, by when their answers are in the processor's cache;
  // always before ng_list's views could go stale. Nothing shows the delay,
  // except the verbose detail, which is printed as the line is met.
  bool match_pending = false;
  auto settle = [&match_pending] {
    if (match_pending) match_listed();
    match_pending = false;
  };
  // The lines the read-ahead thread has classed already, if any; the
  // rest are classed here as they come.
  const std::span<const block_notes::line> noted = noted_head != nullptr
                                                       ? reader.noted_lines(*noted_head)
                                                       : std::span<const block_notes::line>();
  size_t next_noted = 0;
  for (;;) {
    // Head lines are looked at where they lie in the reader's buffer; only
    // a line that crosses a fill is read into line_buf.
    std::string_view line;
    bool in_fill = true;
    bool ends_head = false;
    line_class kind{last_included, false};
    if (next_noted < noted.size()) {
      const block_notes::line& l = noted[next_noted++];
      line = reader.take_noted_line(l);
      ends_head = (l.cls & kLineEndsHead) != 0;
      if ((l.cls & kLineFolded) == 0) {
        kind = {(l.cls & kLineIncluded) != 0, (l.cls & kLineNewsgroups) != 0};
      }
    } else {
      // A line of its own for the reader to fill, so that `line` can stay
      // in registers on the noted path.
      std::string_view in_buffer;
      in_fill = reader.next_line_in_fill(in_buffer);
      line = in_buffer;
      if (!in_fill) {
        settle();
        keep_slots();
        reader.read_line(line_buf);
        line = line_buf;
      }
      const bool continuation = after_header && is_blank_led(line);
      if (!continuation) {
        const char* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
        ends_head = colon == nullptr;
        if (!ends_head) kind = classify_line(line, colon);
      }
    }
    if (ends_head) {
      settle();
      // The line that ended the head is what line_buf holds afterwards.
      if (in_fill) line_buf.assign(line);
      return;
    }
    const bool included = kind.included;
    const bool stored = ah_cnt < kMaxAh;
    if (stored) {
      if (in_fill) {
        ah[ah_cnt] = line;
      } else {
        ah_copy[ah_cnt] = line_buf;
        ah[ah_cnt] = ah_copy[ah_cnt];
      }
      ah_written[ah_cnt] = included;
    }
    // Every head line that will not be written takes its bytes and LF out
    // of the article's count, whether filtered or past the table's end.
    if (!included || !stored) excl_cnt += static_cast<uint32_t>(line.size() + 1);
    if (kind.newsgroups) {
      settle();
      list_newsgroups(line);
      if (settings.verbose) {
        match_listed();
      } else {
        for (int n = 0; n < ng_cnt; ++n) prefetch_wanted(ng_hash[n]);
        match_pending = true;
      }
    }
    if (stored) {
      ++ah_cnt;
    } else {
      log_msg("ah_cnt exceeded.");
    }
    after_header = true;
    last_included = included;
  }
}

// ---- The article loop ----------------------------------------------------------

namespace {

void rewrite_byte_count() {
  const int32_t new_cnt = static_cast<int32_t>(static_cast<uint32_t>(byte_cnt) - excl_cnt);
  ah_copy[0].resize(kBatchMarkerLen);
  ah_copy[0] += std::to_string(new_cnt);
  ah[0] = ah_copy[0];
  if (settings.verbose) {
    the_console().print(format("\r\nMessage byte count adjusted from %ld bytes to %ld bytes.",
                               static_cast<long>(byte_cnt), static_cast<long>(new_cnt)));
  }
}

void write_head(out_batch& out) {
  out.put(ah[0]);
  out.put("\n", 1);
  if (!whole_head.empty()) {
    out.put(whole_head);
    return;
  }
  // Lines written one after the other that lie one after the other in the
  // reader's buffer, each followed there by its LF, go out as one piece.
  // A copied line is followed by its string's terminator instead.
  const char* run = nullptr;
  size_t run_len = 0;
  for (int i = 1; i < ah_cnt; ++i) {
    if (!ah_written[i]) continue;
    const std::string_view line = ah[i];
    const bool lf_follows = !line.empty() && line.data()[line.size()] == '\n';
    if (lf_follows && run != nullptr && line.data() == run + run_len) {
      run_len += line.size() + 1;
      continue;
    }
    if (run != nullptr) out.put(run, run_len);
    run = nullptr;
    if (lf_follows) {
      run = line.data();
      run_len = line.size() + 1;
    } else {
      out.put(line);
      out.put("\n", 1);
    }
  }
  if (run != nullptr) out.put(run, run_len);
  out.put(line_buf);
  out.put("\n", 1);
}

}  // namespace

select_end select_articles(conf_page& reader, out_batch& out, const std::string& in_path) {
  if (reader.next_batch(line_buf) == 0) return select_end::done;
  for (;;) {
    scan_headers(reader);
    if (selected && excl_cnt != 0) rewrite_byte_count();
    if (settings.check_esc && the_keyboard().key_waiting() &&
        the_keyboard().read_key() == kEscKey) {
      return select_end::esc;
    }
    if (selected) write_head(out);
    const int more = selected ? reader.copy_batch(line_buf, out) : reader.next_batch(line_buf);
    if (out.failed()) return select_end::write_failed;
    if (more == 0) return select_end::done;
    if (reader.at_end()) {
      log_msg(format("EOF on input .BAG file %s.  %lld messages copied.", escaped(in_path).c_str(),
                     static_cast<long long>(msg_cnt)));
      return select_end::done;
    }
  }
}

}  // namespace veska

#include "lists.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "format.h"
#include "log.h"
#include "platform/platform.h"

// xxHash's XXH3, compiled into the answers' table rather than called in
// the library: a newsgroup name is short, and hashed for every article.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace veska {

namespace {

inline unsigned char fold(unsigned char c) { return ascii_fold(c); }

// Reads a list file as text: CRs dropped wherever they stand, a Ctrl-Z
// ending the data, and each read taking characters up to and including
// the next LF but never more than `limit`. Hands each read to `take`
// without its final LF. False when reading failed: the lines taken so far
// are then not the whole list.
template <typename Take>
bool read_text_lines(int fd, size_t limit, Take take) {
  std::string piece;
  char block[4096];
  for (;;) {
    ssize_t n = read_block(fd, block, sizeof block);
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = block[i];
      if (c == '\r') continue;
      if (c == '\x1a') {
        if (!piece.empty()) take(std::string_view(piece));
        return true;
      }
      piece += c;
      if (c == '\n' || piece.size() == limit) {
        if (piece.back() == '\n') piece.pop_back();
        take(std::string_view(piece));
        piece.clear();
      }
    }
  }
  if (!piece.empty()) take(std::string_view(piece));
  return true;
}

// A list that could not be read whole ends the run before any batch file
// is touched.
void list_unreadable(const std::string& path, int err) {
  report_failure(format("cannot read %s", escaped(path).c_str()), error_text(err));
  log_msg(format("ERROR: Cannot read %s, cannot continue.  Program terminated.",
                 escaped(path).c_str()));
  log_msg("Program terminated, no files processed.");
}

}  // namespace

// Every substring of every wanted name, case folded, through a sorted table
// of the names' suffixes: the suffixes that begin with a name lie together
// in the table, found by a binary search within the bucket of the name's
// first two bytes and a search for their end, and a table of minima gives
// the first entry among them. It costs about five bytes for each byte of
// the names and a sort to build, so a list of a million names loads in
// three seconds, or in one and a half with the sort shared by four
// threads; a suffix automaton, which walks a name without a search, took
// over twenty bytes a byte and half a minute to build for such a list.
class substring_index {
 public:
  void build(const we_want_table& we_want, int we_want_cnt, int threads) {
    text_.clear();
    at_.assign(static_cast<size_t>(we_want_cnt) + 1, 0);
    sa_.clear();
    for (auto& level : min_) std::vector<uint32_t>().swap(level);
    min_.clear();

    // The folded names one after the other. A name the same, folded, as
    // one before it adds nothing: each of its substrings is found in that
    // one first. An empty name holds nothing.
    std::unordered_set<std::string_view> seen;
    seen.reserve(static_cast<size_t>(we_want_cnt));
    size_t bytes = 0;
    for (int i = 0; i < we_want_cnt; ++i) bytes += we_want[i]->name_len;
    text_.reserve(bytes);
    for (int i = 0; i < we_want_cnt; ++i) {
      const size_t start = text_.size();
      for (char c : we_want[i]->view())
        text_ += static_cast<char>(fold(static_cast<unsigned char>(c)));
      // The views into text_ stay good: it was reserved whole.
      if (text_.size() == start || !seen.insert(std::string_view(text_).substr(start)).second) {
        text_.resize(start);
      }
      at_[static_cast<size_t>(i) + 1] = static_cast<uint32_t>(text_.size());
    }
    std::unordered_set<std::string_view>().swap(seen);
    sort_suffixes(we_want_cnt, threads);
    build_minima();
  }

  int first(std::string_view name) const {
    if (sa_.empty() || name.size() > kSpan) return -1;
    char folded[kSpan];
    for (size_t i = 0; i < name.size(); ++i) {
      folded[i] = static_cast<char>(fold(static_cast<unsigned char>(name[i])));
    }
    const std::string_view p(folded, name.size());
    // Only the suffixes that begin with the name's first two bytes, or its
    // one byte, can begin with it: the search starts from their bucket.
    auto from = sa_.begin(), to = sa_.end();
    if (!p.empty()) {
      const size_t b = bucket_of(p);
      const size_t last = p.size() > 1 ? b + 1 : b + 257;
      from = sa_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[b]);
      to = sa_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[last]);
    }
    // The suffixes from `lo` on are not less than the name; those that
    // begin with it come first among them.
    const auto lo = std::partition_point(from, to, [&](uint32_t s) { return suffix(s) < p; });
    auto begins = [&](uint32_t s) { return suffix(s).substr(0, p.size()) == p; };
    if (lo == to || !begins(*lo)) return -1;
    // Few suffixes begin with a whole newsgroup name: their end is sought
    // in steps that double, then halved down.
    auto past = lo + 1;  // every suffix before it begins with the name
    for (std::ptrdiff_t step = 1;; step *= 2) {
      const auto probe = to - past > step ? past + step : to;
      if (probe == past || !begins(*(probe - 1))) {
        past = std::partition_point(past, probe, begins);
        break;
      }
      past = probe;
    }
    const auto hi = past;
    return static_cast<int>(
        least(static_cast<size_t>(lo - sa_.begin()), static_cast<size_t>(hi - sa_.begin())) /
        kSpan);
  }

 private:
  // A suffix is held as its entry's index times kSpan plus its offset in
  // the entry, so that the least of several belongs to the first entry.
  static constexpr uint32_t kSpan = 128;
  static_assert(sizeof(we_want_entry::name) <= kSpan);
  static_assert(uint64_t{kMaxWeWant} * kSpan <= UINT32_MAX);
  // Suffixes in a block of the table whose least is kept.
  static constexpr size_t kBlock = 64;
  // A run of suffixes longer than this is sorted without the sort keys
  // beside it, so that the memory of a build stays in proportion to the
  // names whatever they hold (a list of one name over and over).
  static constexpr size_t kMaxKeyed = size_t{1} << 21;
  // Fewer suffixes than this are sorted in one thread: a thread costs
  // more to start than sorting them takes.
  static constexpr size_t kMinSharedSort = 16384;

  std::string_view suffix(uint32_t s) const {
    const uint32_t e = s / kSpan;
    const uint32_t from = at_[e] + s % kSpan;
    return {text_.data() + from, at_[e + 1] - from};
  }
  // A suffix with its 7 bytes from a depth on, and how many bytes it has
  // from there (8 for more than 7), as one number that orders as the
  // suffixes do: the bytes in the high 56 bits (0 past its end), the count
  // in the low 8. Of two suffixes equal up to the depth, the one with the
  // smaller key is the smaller, and equal keys below 8 are equal suffixes.
  static constexpr size_t kKeyBytes = 7;
  struct keyed {
    uint64_t key;
    uint32_t s;
    bool operator<(const keyed& o) const { return key < o.key; }
    // More bytes follow those in the key, which cannot tell it apart.
    bool goes_on() const { return (key & 0xff) > kKeyBytes; }
  };
  void set_key(keyed& k, size_t depth) const {
    const std::string_view v = suffix(k.s);
    const size_t rest = v.size() - std::min(v.size(), depth);
    const size_t has = std::min(rest, kKeyBytes);
    uint64_t word = 0;
    if (rest >= 8) {
      std::memcpy(&word, v.data() + depth, 8);
    } else {
      unsigned char bytes[8] = {};
      for (size_t i = 0; i < has; ++i) bytes[i] = static_cast<unsigned char>(v[depth + i]);
      std::memcpy(&word, bytes, 8);
    }
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    k.key = (word & ~uint64_t{0xff}) | std::min(rest, kKeyBytes + 1);
  }
  // Sorts suffixes that are equal up to `depth`, 7 bytes further at a
  // time: a name's many suffixes that other names share whole are told
  // apart without comparing them byte by byte over and over.
  void sort_from(std::span<keyed> run, size_t depth) const {
    for (keyed& k : run) set_key(k, depth);
    std::sort(run.begin(), run.end());
    for (size_t i = 0; i < run.size();) {
      size_t j = i + 1;
      while (j < run.size() && run[j].key == run[i].key) ++j;
      if (j - i > 1 && run[i].goes_on()) sort_from(run.subspan(i, j - i), depth + kKeyBytes);
      i = j;
    }
  }

  // Suffixes are bucketed by their first byte and their second, or none:
  // buckets in this order hold them in byte order.
  static constexpr size_t kBuckets = 256 * 257;
  static size_t bucket_of(std::string_view v) {
    return static_cast<size_t>(static_cast<unsigned char>(v[0])) * 257 +
           (v.size() > 1 ? static_cast<unsigned char>(v[1]) + 1u : 0u);
  }

  // Sorts every suffix of the names: counted into their buckets, whose
  // starts are kept for the searches, then each bucket by the rest, in up
  // to `threads` threads at once.
  void sort_suffixes(int we_want_cnt, int threads) {
    auto bucket = [this](uint32_t s) { return bucket_of(suffix(s)); };
    auto each_suffix = [&](auto take) {
      for (int e = 0; e < we_want_cnt; ++e) {
        const uint32_t len = at_[static_cast<size_t>(e) + 1] - at_[static_cast<size_t>(e)];
        for (uint32_t off = 0; off < len; ++off) take(static_cast<uint32_t>(e) * kSpan + off);
      }
    };
    std::vector<uint32_t>& start = bucket_start_;
    start.assign(kBuckets + 1, 0);
    each_suffix([&](uint32_t s) { ++start[bucket(s) + 1]; });
    for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    sa_.resize(text_.size());
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    each_suffix([&](uint32_t s) { sa_[next[bucket(s)]++] = s; });
    std::vector<uint32_t>().swap(next);

    // The buckets are cut into shares of runs of them, about eight to a
    // thread, that the threads take one at a time: a few large buckets do
    // not leave one thread sorting while the others wait.
    const size_t sorters =
        sa_.size() < kMinSharedSort ? 1 : static_cast<size_t>(std::max(threads, 1));
    const size_t share = std::max<size_t>(1, sa_.size() / (sorters * 8));
    std::vector<size_t> cuts{0};
    for (size_t b = 0; b < kBuckets; ++b) {
      if (start[b + 1] - start[cuts.back()] >= share) cuts.push_back(b + 1);
    }
    if (cuts.back() != kBuckets) cuts.push_back(kBuckets);
    std::atomic<size_t> taken{0};
    auto sort_shares = [&] {
      std::vector<keyed> run;
      for (size_t i; (i = taken.fetch_add(1, std::memory_order_relaxed)) + 1 < cuts.size();) {
        for (size_t b = cuts[i]; b < cuts[i + 1]; ++b) sort_bucket(b, run);
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < sorters; ++t) {
      try {
        helpers.emplace_back([&sort_shares] {
          block_signals_in_thread();
          sort_shares();
        });
      } catch (const std::system_error&) {
        break;  // fewer threads sort the same shares
      }
    }
    sort_shares();
    for (std::thread& h : helpers) h.join();
  }

  // Sorts bucket `b` by the bytes past its first two, with `run` for room.
  void sort_bucket(size_t b, std::vector<keyed>& run) {
    const auto first = sa_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[b]);
    const auto last = sa_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[b + 1]);
    const size_t n = static_cast<size_t>(last - first);
    // A bucket without a second byte holds one suffix, over and over.
    if (n < 2 || b % 257 == 0) return;
    if (n > kMaxKeyed) {
      std::sort(first, last, [this](uint32_t x, uint32_t y) { return suffix(x) < suffix(y); });
      return;
    }
    run.clear();
    for (auto it = first; it != last; ++it) run.push_back({0, *it});
    sort_from(run, 2);
    for (size_t i = 0; i < n; ++i) first[static_cast<std::ptrdiff_t>(i)] = run[i].s;
  }

  // min_[0][b] is the least suffix of block b of the table; min_[j][b]
  // the least of min_[0][b] to min_[0][b + 2^j - 1].
  void build_minima() {
    const size_t blocks = (sa_.size() + kBlock - 1) / kBlock;
    if (blocks == 0) return;
    min_.emplace_back(blocks);
    for (size_t b = 0; b < blocks; ++b) {
      const auto from = sa_.begin() + static_cast<std::ptrdiff_t>(b * kBlock);
      const auto to =
          sa_.begin() + static_cast<std::ptrdiff_t>(std::min(sa_.size(), (b + 1) * kBlock));
      min_[0][b] = *std::min_element(from, to);
    }
    for (size_t width = 2; width <= blocks; width *= 2) {
      const std::vector<uint32_t>& below = min_.back();
      std::vector<uint32_t> level(blocks - width + 1);
      for (size_t b = 0; b < level.size(); ++b) {
        level[b] = std::min(below[b], below[b + width / 2]);
      }
      min_.push_back(std::move(level));
    }
  }

  // The least suffix of sa_[lo] to sa_[hi - 1], lo < hi.
  uint32_t least(size_t lo, size_t hi) const {
    auto scan = [this](size_t from, size_t to) {
      return *std::min_element(sa_.begin() + static_cast<std::ptrdiff_t>(from),
                               sa_.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const size_t bl = lo / kBlock, bh = (hi - 1) / kBlock;
    if (bl == bh) return scan(lo, hi);
    uint32_t best = std::min(scan(lo, (bl + 1) * kBlock), scan(bh * kBlock, hi));
    if (bl + 1 < bh) {
      const size_t n = bh - bl - 1;
      const size_t j = static_cast<size_t>(std::bit_width(n)) - 1;
      best = std::min({best, min_[j][bl + 1], min_[j][bh - (size_t{1} << j)]});
    }
    return best;
  }

  std::string text_;                    // the folded names, without those that add nothing
  std::vector<uint32_t> at_;            // entry i's name is text_[at_[i]] to text_[at_[i + 1]]
  std::vector<uint32_t> sa_;            // every suffix of the names, in byte order
  std::vector<uint32_t> bucket_start_;  // where each bucket begins in sa_, and the end
  std::vector<std::vector<uint32_t>> min_;
};

// The answers first_wanted has given: a feed names the same few thousand
// groups over and over, so each name is searched for in the index once. An
// open hash table of small slots, probed first and small enough to stay in
// the processor's cache, each holding a tag of its name's hash and where
// its answer lies among the answers, which are held one after the other in
// the order they were added, each with its name in one cache line: the
// memory a run touches grows with the names it met, not with the slots.
// Bounded, so that memory stays flat however many names a feed holds and
// however many workers look names up. The workers share it: an answer is
// written to a place of its own, taken from a count, and then published by
// setting an empty slot to its tag and place, so that a slot read as
// published is followed by the whole answer; an answer is never changed
// once published. A name two workers add at once may be held twice, which
// changes no answer. Without memory for it, every name is searched for in
// the index; once it is full, the names it does not hold are.
class answer_cache {
 public:
  answer_cache() = default;
  ~answer_cache() { clear(); }
  answer_cache(const answer_cache&) = delete;
  answer_cache& operator=(const answer_cache&) = delete;

  const int* find(std::string_view name, uint64_t hash) const {
    const table* t = __atomic_load_n(&t_, __ATOMIC_ACQUIRE);
    if (t == nullptr || name.size() > kMaxName) return nullptr;
    const uint32_t tag = tag_of(hash);
    for (size_t i = hash & kMask;; i = (i + 1) & kMask) {
      const uint32_t at = __atomic_load_n(&t->slots[i], __ATOMIC_ACQUIRE);
      if (at == kEmpty) return nullptr;
      if ((at & kTagBits) != tag || !held_at(*t, at, name)) continue;
      return &t->answers[at & kPlaceBits].entry;
    }
  }
  // Most names are found in their first slot. The answer's place is known
  // only once the slot is loaded: the slot is asked for first, and the
  // answer when the slot is likely there.
  void prefetch_slot(uint64_t hash) const {
    const table* t = __atomic_load_n(&t_, __ATOMIC_RELAXED);
    if (t != nullptr) __builtin_prefetch(&t->slots[hash & kMask]);
  }
  void prefetch_answer(uint64_t hash) const {
    const table* t = __atomic_load_n(&t_, __ATOMIC_RELAXED);
    if (t == nullptr) return;
    const uint32_t at = __atomic_load_n(&t->slots[hash & kMask], __ATOMIC_RELAXED);
    __builtin_prefetch(&t->answers[at & kPlaceBits]);
  }
  void add(std::string_view name, uint64_t hash, int entry) {
    if (name.size() > kMaxName) return;
    table* t = __atomic_load_n(&t_, __ATOMIC_ACQUIRE);
    if (t == nullptr) {
      t = static_cast<table*>(alloc_table(sizeof(table)));
      if (t == nullptr) return;
      table* none = nullptr;
      if (!__atomic_compare_exchange_n(&t_, &none, t, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)) {
        // Another worker's table came first.
        free_table(t, sizeof(table));
        t = none;
      }
    }
    if (__atomic_load_n(&used_, __ATOMIC_RELAXED) >= kMaxAnswers) return;
    const uint32_t tag = tag_of(hash);
    size_t place = kMaxAnswers;  // none taken yet
    for (size_t i = hash & kMask;; i = (i + 1) & kMask) {
      uint32_t at = __atomic_load_n(&t->slots[i], __ATOMIC_ACQUIRE);
      if (at == kEmpty) {
        if (place == kMaxAnswers) {
          // The answer is written before any slot tells of it. A place taken
          // for a name that another worker adds meanwhile stays unused.
          place = __atomic_fetch_add(&used_, 1, __ATOMIC_RELAXED);
          if (place >= kMaxAnswers) return;
          answer& a = t->answers[place];
          a.entry = entry;
          a.len = static_cast<uint32_t>(name.size());
          if (!name.empty()) std::memcpy(a.name, name.data(), name.size());
        }
        if (__atomic_compare_exchange_n(&t->slots[i], &at, tag | static_cast<uint32_t>(place),
                                        false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
          return;
        }
        // Taken meanwhile: `at` is what took it.
      }
      if ((at & kTagBits) == tag && held_at(*t, at, name)) return;  // another worker added it
    }
  }
  // Forgets every answer; only while no other thread looks names up.
  void clear() {
    free_table(t_, sizeof(table));
    t_ = nullptr;
    used_ = 0;
  }
  static uint64_t hash_of(std::string_view name) { return XXH3_64bits(name.data(), name.size()); }

 private:
  static constexpr size_t kSlots = 131072;  // a power of two
  static constexpr size_t kMask = kSlots - 1;
  static constexpr size_t kMaxAnswers = kSlots / 2;
  static constexpr size_t kMaxName = 56;  // longer names are rare, and walked each time
  // A slot: kEmpty, or the tag of its name's hash in the high 16 bits and
  // the place of its answer in the low 16.
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kPlaceBits = 0xffff;
  static constexpr uint32_t kTagBits = ~kPlaceBits;
  static_assert(kMaxAnswers - 1 <= kPlaceBits);
  // The hash's high 16 bits, never 0, so that no published slot is kEmpty;
  // the slot's index is taken from its low bits.
  static uint32_t tag_of(uint64_t hash) { return (static_cast<uint32_t>(hash >> 48) | 1u) << 16; }
  struct answer {
    int entry;  // first_wanted's answer
    uint32_t len;
    char name[kMaxName];
  };
  static_assert(sizeof(answer) == 64);
  // Zeroed when allocated: every slot is kEmpty. The answers are touched
  // only as far as they are added.
  struct table {
    uint32_t slots[kSlots];
    answer answers[kMaxAnswers];
  };
  // Whether the answer that the published slot `at` tells of is for `name`.
  static bool held_at(const table& t, uint32_t at, std::string_view name) {
    const answer& a = t.answers[at & kPlaceBits];
    return a.len == name.size() && (a.len == 0 || std::memcmp(a.name, name.data(), a.len) == 0);
  }
  table* t_ = nullptr;
  size_t used_ = 0;
};

wanted_list::wanted_list()
    : index_(std::make_unique<substring_index>()), answers_(std::make_unique<answer_cache>()) {}

wanted_list::~wanted_list() = default;

we_want_table::~we_want_table() {
  for (int c = 0; c < chunk_cnt_; ++c) std::free(chunks_[c]);
}

bool we_want_table::make_room(int i) {
  while (room() <= i) {
    // malloc, not new: with the program's handler for failed allocations
    // in place, a new that finds no memory would end the run with the
    // general line instead of naming the entry that could not be had.
    void* chunk = std::malloc(sizeof(we_want_entry) * kChunk);
    if (chunk == nullptr) return false;
    chunks_[chunk_cnt_++] = static_cast<we_want_entry*>(chunk);
  }
  return true;
}

void wanted_list::index_we_want(int threads) {
  index_->build(we_want, we_want_cnt, threads);
  answers_->clear();
}

uint64_t wanted_hash(std::string_view name) { return answer_cache::hash_of(name); }

void wanted_list::prefetch_slot(uint64_t hash) const { answers_->prefetch_slot(hash); }
void wanted_list::prefetch_answer(uint64_t hash) const { answers_->prefetch_answer(hash); }

int wanted_list::first_wanted(std::string_view name, uint64_t hash) {
  if (const int* known = answers_->find(name, hash)) return *known;
  const int entry = index_->first(name);
  answers_->add(name, hash, entry);
  return entry;
}

int wanted_list::first_wanted_plain(std::string_view name) const {
  for (int i = 0; i < we_want_cnt; ++i) {
    if (find_nocase(we_want[i]->view(), name) != 0) return i;
  }
  return -1;
}

size_t find_nocase(std::string_view text, std::string_view pattern) {
  if (text.empty() || pattern.size() > text.size()) return 0;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  const size_t m = pattern.size();
  for (size_t at = 0; at + m <= text.size(); ++at) {
    size_t k = 0;
    while (k < m && fold(t[at + k]) == fold(p[k])) ++k;
    if (k == m) return at + 1;
  }
  return 0;
}

namespace {

[[noreturn]] void we_want_short(int i) {
  log_msg(format("Unable to allocate memory for we_want[%d]", i));
  report_failure("cannot allocate the wanted list", error_text(ENOMEM));
  exit_program(-1);
}

}  // namespace

void wanted_list::alloc_we_want() {
  if (!we_want.make_room(0)) we_want_short(0);
}

we_want_entry& wanted_list::next_we_want() {
  if (!we_want.make_room(we_want_cnt)) we_want_short(we_want_cnt);
  return *we_want[we_want_cnt];
}

int wanted_list::load_we_want(const std::string& path) {
  open_result why;
  int fd = open_list(path, why);
  if (fd < 0) {
    report_failure(format("cannot open %s", escaped(path).c_str()),
                   why_not_opened(why, last_error()));
    log_msg(format("ERROR: Cannot open %s, cannot continue.  Program terminated.",
                   escaped(path).c_str()));
    log_msg("Program terminated, no files processed.");
    return 0;
  }
  bool read = read_text_lines(fd, kWeWantRead, [this](std::string_view text) {
    if (we_want_cnt < kMaxWeWant) {
      we_want_entry& e = next_we_want();
      std::memcpy(e.name, text.data(), text.size());
      e.name[text.size()] = '\0';
      e.name_len = text.size();
      e.count = 0;
      ++we_want_cnt;
    } else {
      log_msg(format("Too many conferences!  %d is the maximum for this version of VESKA.",
                     kMaxWeWant));
    }
  });
  int err = last_error();
  if (!close_file(fd) && read) {
    read = false;
    err = last_error();
  }
  if (!read) {
    list_unreadable(path, err);
    return 0;
  }
  // Each thread sorting holds as much as the largest bucket of suffixes
  // (2.4% of them for a list of a million names): a few suffice.
  constexpr int kMaxIndexThreads = 4;
  index_we_want(std::min(processors_to_run_on(), kMaxIndexThreads));
  log_msg(format("Read %d desired conferences from %s", we_want_cnt, escaped(path).c_str()));
  return 1;
}

bool header_types::load_ht() {
  // A header list that cannot be opened, or is no regular file, is no list.
  open_result why;
  int fd = open_list(kInclName, why);
  if (fd < 0) {
    index_ht();
    return true;
  }
  bool read = read_text_lines(fd, kHtRead, [this](std::string_view text) {
    if (ht_cnt < kMaxHt) {
      ht[ht_cnt++].assign(text);
    } else {
      log_msg("included Header Types list variable ht_cnt exceeded.");
    }
  });
  int err = last_error();
  if (!close_file(fd) && read) {
    read = false;
    err = last_error();
  }
  if (!read) {
    list_unreadable(kInclName, err);
    return false;
  }
  index_ht();
  the_console().print("\n\rIncluded headers list: VSK-INCL.TXT");
  return true;
}

int header_types::header_included(std::string_view line) const {
  if (ht_cnt == 0) return 1;
  for (int i = 0; i < ht_cnt; ++i) {
    if (find_nocase(line, ht[i]) != 0) return i + 1;
  }
  int at = ht_cnt;
  for (const fixed_type& f : kFixedTypes) {
    if ((f.answer & line_matcher::kIncluded) == 0) continue;
    ++at;
    if (find_nocase(line, f.name) != 0) return at;
  }
  return 0;
}

bool newsgroups_line(std::string_view line) {
  for (const fixed_type& f : kFixedTypes) {
    if ((f.answer & line_matcher::kNewsgroups) != 0 && find_nocase(line, f.name) != 0) return true;
  }
  return false;
}

// ---- line_matcher -------------------------------------------------------------
//
// A head line costs a memchr for its colons and a few steps back from each,
// where it took one find_nocase per type and one more for "Newsgroups:".
// On the header lines of a synthetic feed (48 bytes a line on average;
// bench/match.sh) that is 21 ns a line with 8 types and 26 ns with 32,
// against 98 and 135 ns for the searches one by one. Hyperscan, a caseless
// literal set of the types and "Newsgroups:", took 56 and 74 ns a line with
// one hs_scan per line, and still 34 and 47 ns with one scan per article
// head: its per-call cost alone is over the budget of a head line, so the
// matcher is our own. An automaton over every byte of the line, the
// general way, takes 95 ns whatever the types, one dependent table load
// per byte; it serves only types that do not end in ':'.

namespace {

// Folded patterns with their flags, kept as a trie of rows `stride` wide:
// child[node * stride + column] is the child's node or -1.
struct trie {
  explicit trie(uint32_t width) : stride(width), child(width, -1), flags(1, 0) {}
  void add(std::string_view folded, const uint8_t* column, uint32_t flag) {
    int v = 0;
    for (char c : folded) {
      const size_t at = static_cast<size_t>(v) * stride + column[static_cast<unsigned char>(c)];
      if (child[at] < 0) {
        child[at] = static_cast<int>(flags.size());
        flags.push_back(0);
        child.resize(child.size() + stride, -1);
      }
      v = child[at];
    }
    flags[static_cast<size_t>(v)] |= flag;
  }
  size_t nodes() const { return flags.size(); }
  uint32_t stride;
  std::vector<int> child;
  std::vector<uint32_t> flags;
};

}  // namespace

void line_matcher::build(const std::string* types, int cnt, bool at_colons) {
  build(types, cnt, at_colons, kFixedTypes);
}

void line_matcher::build(const std::string* types, int cnt, bool at_colons,
                         std::span<const fixed_type> fixed) {
  // Only the list's types make a list: the fixed types are looked for
  // beside them, and with no list every line is included.
  all_ = cnt == 0;
  nonempty_ = 0;
  std::vector<std::pair<std::string, uint32_t>> back, scan;
  auto add = [&](std::string_view type, uint32_t answer) {
    if (type.empty()) {
      nonempty_ |= answer;
      return;
    }
    std::string f(type);
    for (char& c : f) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    if (at_colons && type.back() == ':') {
      std::reverse(f.begin(), f.end());
      back.emplace_back(std::move(f), answer);
    } else {
      scan.emplace_back(std::move(f), answer);
    }
  };
  for (int i = 0; i < cnt; ++i) add(types[i], kIncluded);
  for (const fixed_type& f : fixed) add(f.name, f.answer);
  // The automaton can stop once it has found every answer it holds.
  scan_goal_ = 0;
  for (const auto& [pattern, flag] : scan) scan_goal_ |= flag;

  build_short(types, cnt, fixed);

  // Column 1 stands for every byte that no pattern holds; a letter's two
  // cases share a column.
  std::fill(std::begin(column_), std::end(column_), 1);
  uint32_t cols = 2;
  for (const auto* list : {&back, &scan}) {
    for (const auto& [pattern, flag] : *list) {
      for (char ch : pattern) {
        const auto c = static_cast<unsigned char>(ch);
        if (column_[c] == 1) column_[c] = static_cast<uint8_t>(cols++);
      }
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) column_[c] = column_[c - 'A' + 'a'];
  stride_ = cols;

  // The reversed types: a walk back from a colon stops where no type goes
  // on, so a row's transitions are only its children, 0 (the root) for none.
  trie b(stride_);
  for (const auto& [pattern, flag] : back) b.add(pattern, column_, flag);
  back_.next.assign(b.child.size(), 0);
  for (size_t i = 0; i < b.child.size(); ++i) {
    if (i % stride_ == 0) {
      back_.next[i] = b.flags[i / stride_];
    } else if (b.child[i] > 0) {
      back_.next[i] = static_cast<uint32_t>(static_cast<size_t>(b.child[i]) * stride_);
    }
  }

  // The other types: every row complete, a missing child taken from the
  // node's failure link, and each node's flags joined with those of the
  // longest proper suffix that is also a node.
  scan_.next.clear();
  if (scan.empty()) return;
  trie a(stride_);
  for (const auto& [pattern, flag] : scan) a.add(pattern, column_, flag);
  std::vector<int> go = a.child;
  std::vector<size_t> fail(a.nodes(), 0), queue;
  for (uint32_t c = 1; c < stride_; ++c) {
    int& to = go[c];
    if (to < 0) {
      to = 0;
    } else {
      queue.push_back(static_cast<size_t>(to));
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t u = queue[head];
    a.flags[u] |= a.flags[fail[u]];
    for (uint32_t c = 1; c < stride_; ++c) {
      const int via_fail = go[fail[u] * stride_ + c];
      int& to = go[u * stride_ + c];
      if (to < 0) {
        to = via_fail;
      } else {
        fail[static_cast<size_t>(to)] = static_cast<size_t>(via_fail);
        queue.push_back(static_cast<size_t>(to));
      }
    }
  }
  scan_.next.resize(go.size());
  for (size_t i = 0; i < go.size(); ++i) {
    scan_.next[i] = i % stride_ == 0 ? a.flags[i / stride_]
                                     : static_cast<uint32_t>(static_cast<size_t>(go[i]) * stride_);
  }
}

void line_matcher::build_short(const std::string* types, int cnt,
                               std::span<const fixed_type> fixed) {
  std::vector<std::pair<std::string_view, uint32_t>> all;
  colon_types_ = true;
  reach_ = 15;
  auto add = [&](std::string_view t, uint32_t answer) {
    if (t.empty() || t.back() != ':') colon_types_ = false;
    reach_ = std::max(reach_, t.size() - 1);
    all.emplace_back(t, answer);
  };
  for (int i = 0; i < cnt; ++i) add(types[i], kIncluded);
  for (const fixed_type& f : fixed) add(f.name, f.answer);
  short_.clear();
  newsgroups_short_.clear();
  rest_.clear();
  short_any_ = 0;
  std::fill(std::begin(short_bucket_), std::end(short_bucket_), short_bucket{});
  if (!colon_types_) return;

  // Each type goes into the bucket of its byte before the colon, in both
  // cases; the bucket of a byte holds its types one after the other.
  std::vector<short_type> by_byte[256];
  for (const auto& [type, flag] : all) {
    if (type.size() == 1) {
      short_any_ |= flag;
      continue;
    }
    const size_t rest_len = type.size() > 16 ? type.size() - 16 : 0;
    const std::string_view last = type.substr(rest_len);
    unsigned char bytes[16] = {}, mask[16] = {};
    for (size_t i = 0; i < last.size(); ++i) {
      bytes[16 - last.size() + i] = fold(static_cast<unsigned char>(last[i]));
      mask[16 - last.size() + i] = 0xff;
    }
    short_type st{};
    st.rest_at = static_cast<uint32_t>(rest_.size());
    st.rest_len = static_cast<uint32_t>(rest_len);
    for (size_t i = 0; i < rest_len; ++i) {
      rest_ += static_cast<char>(fold(static_cast<unsigned char>(type[i])));
    }
    std::memcpy(&st.lo, bytes, 8);
    std::memcpy(&st.lo_mask, mask, 8);
    std::memcpy(&st.hi, bytes + 8, 8);
    std::memcpy(&st.hi_mask, mask + 8, 8);
    st.flags = flag;
    if ((flag & kNewsgroups) != 0) newsgroups_short_.push_back(st);
    const unsigned char before = bytes[14];
    by_byte[before].push_back(st);
    if (before >= 'a' && before <= 'z') by_byte[before - 'a' + 'A'].push_back(st);
  }
  for (int c = 0; c < 256; ++c) {
    short_bucket_[c] = {static_cast<uint16_t>(short_.size()),
                        static_cast<uint16_t>(by_byte[c].size())};
    short_.insert(short_.end(), by_byte[c].begin(), by_byte[c].end());
  }
}

line_class line_matcher::classify(std::string_view line) const {
  return classify(line, static_cast<const char*>(std::memchr(line.data(), ':', line.size())));
}

line_class line_matcher::classify(std::string_view line, const char* first_colon) const {
  const char* const end = line.data() + line.size();
  const char* colon = nullptr;
  return classify_with(line, [&, first = true]() mutable -> const char* {
    if (first) {
      first = false;
      colon = first_colon;
    } else if (colon != nullptr) {
      colon = static_cast<const char*>(
          std::memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1)));
    }
    return colon;
  });
}

line_class line_matcher::classify(std::string_view line, std::span<const uint32_t> colons) const {
  size_t i = 0;
  return classify_with(line, [&]() -> const char* {
    return i < colons.size() ? line.data() + colons[i++] : nullptr;
  });
}

template <typename NextColon>
line_class line_matcher::classify_with(std::string_view line, NextColon next_colon) const {
  const auto* const begin = reinterpret_cast<const unsigned char*>(line.data());
  const auto* const end = begin + line.size();
  uint32_t seen = (all_ ? kIncluded : 0) | (line.empty() ? 0 : nonempty_);

  // A type ending in ':' ends at a colon of the line; walk back from each
  // colon until no reversed type goes on or the line starts.
  if (!back_.empty()) {
    const uint32_t* next = back_.next.data();
    while ((seen & kFlags) != kFlags) {
      const auto* colon = reinterpret_cast<const unsigned char*>(next_colon());
      if (colon == nullptr) break;
      uint32_t v = 0;
      for (const auto* q = colon + 1; q != begin;) {
        v = next[v + column_[*--q]];
        if (v == 0) break;
        seen |= next[v];
      }
    }
  }
  if ((seen & scan_goal_) != scan_goal_ && !scan_.empty()) {
    const uint32_t* next = scan_.next.data();
    uint32_t v = 0;
    for (const auto* q = begin; q != end; ++q) {
      v = next[v + column_[*q]];
      seen |= next[v];
      if ((seen & scan_goal_) == scan_goal_) break;
    }
  }
  return {(seen & kIncluded) != 0, (seen & kNewsgroups) != 0};
}

}  // namespace veska

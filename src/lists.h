// The selection lists: the wanted conferences (we_want) and the included
// header types of VSK-INCL.TXT (ht), their loaders, and find_nocase, the
// case-blind search they are matched with.
#ifndef VESKA_LISTS_H_
#define VESKA_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veska {

inline constexpr int kMaxWeWant = 1000000;  // capacity of we_want
inline constexpr int kMaxHt = 1024;         // capacity of ht
inline constexpr size_t kWeWantRead = 78;   // characters of one read of the wanted list
inline constexpr size_t kHtRead = 64;       // characters of one read of VSK-INCL.TXT
inline constexpr char kInclName[] = "VSK-INCL.TXT";

// ASCII capitals made small, every other byte kept: the one case fold of
// every comparison made without regard to case.
inline unsigned char ascii_fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A head line that holds this, in any mix of ASCII case, is a Newsgroups
// line (its row of kFixedTypes says so).
inline constexpr std::string_view kNewsgroupsName = "Newsgroups:";

// Cuts the names from the Newsgroups line `line` and hands them to `take`
// in order, until it returns false. The names are the text after the
// line's first 12 characters ("Newsgroups:" and its blank, whatever they
// hold), cut at every comma and taken as they stand: a blank after a comma
// is part of the next name, and an empty piece is an empty name. A line of
// 12 characters or fewer has one empty name.
template <typename Take>
void cut_newsgroups(std::string_view line, Take take) {
  constexpr size_t kLead = kNewsgroupsName.size() + 1;
  std::string_view list = line.size() > kLead ? line.substr(kLead) : std::string_view();
  for (;;) {
    const size_t comma = list.find(',');
    if (!take(list.substr(0, comma)) || comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The first name of the Newsgroups line `line`, as cut_newsgroups cuts it.
inline std::string_view first_newsgroup(std::string_view line) {
  std::string_view first;
  cut_newsgroups(line, [&first](std::string_view name) {
    first = name;
    return false;
  });
  return first;
}

// The 1-based position of the first place in `text` where `pattern` occurs,
// ASCII letters compared without regard to case and every other byte
// exactly; 0 when it occurs nowhere. An empty pattern is found at 1 in any
// non-empty text; nothing is found in an empty text.
size_t find_nocase(std::string_view text, std::string_view pattern);

struct we_want_entry {
  char name[80];    // the list line without its LF, at most 78 bytes
  size_t name_len;  // bytes of name in use
  int64_t count;    // articles selected for this entry in the run
  std::string_view view() const { return {name, name_len}; }
};

// What the header scan needs to know of one head line.
struct line_class {
  bool included;    // header_included(line) != 0
  bool newsgroups;  // newsgroups_line(line)
};

// A header type looked for in every head line, whatever VSK-INCL.TXT
// holds: its row of kFixedTypes.
struct fixed_type {
  std::string_view name;  // found in a line as a type of the list is
  uint32_t answer;        // line_matcher bits a line that holds it gets
};
// Rows of kFixedTypes the matcher has room for.
inline constexpr size_t kMaxFixedTypes = 8;

// The plain statement of the Newsgroups rule: a type of kFixedTypes that
// answers line_matcher::kNewsgroups occurs in `line` (find_nocase).
bool newsgroups_line(std::string_view line);

// The hash first_wanted files `name` under, for a caller that looks the
// same name up later, or has other work to do first (prefetch_slot,
// prefetch_answer).
uint64_t wanted_hash(std::string_view name);

// The entries of the wanted list, made a chunk at a time as the list is
// loaded: a short list costs one chunk rather than the room of a full one,
// and an entry never moves once made, so pointers to it stay good.
class we_want_table {
 public:
  static constexpr int kChunk = 1024;  // entries made at a time, 96 KiB
  we_want_table() = default;
  ~we_want_table();
  we_want_table(const we_want_table&) = delete;
  we_want_table& operator=(const we_want_table&) = delete;

  // Entry `i`, below room().
  we_want_entry* operator[](int i) const { return chunks_[i / kChunk] + i % kChunk; }
  // Entries that can be had without making more.
  int room() const { return chunk_cnt_ * kChunk; }
  // Makes room for entry `i`, below kMaxWeWant, and those before it. False
  // when memory is short: then room() has not reached it.
  bool make_room(int i);

 private:
  static constexpr int kMaxChunks = (kMaxWeWant + kChunk - 1) / kChunk;
  we_want_entry* chunks_[kMaxChunks] = {};
  int chunk_cnt_ = 0;
};

class substring_index;
class answer_cache;
class wanted_list;

// The wanted conferences of a run: the entries of the wanted list, each
// counting the articles selected for it, and the index and the answers
// that first_wanted finds names with.
class wanted_list {
 public:
  wanted_list();
  ~wanted_list();
  wanted_list(const wanted_list&) = delete;
  wanted_list& operator=(const wanted_list&) = delete;

  we_want_table we_want;
  int we_want_cnt = 0;

  // Makes the first chunk of entries; the rest are made as the list is
  // loaded (next_we_want). When memory is short, logs which entry could
  // not be had and ends the program with exit code -1.
  void alloc_we_want();

  // Entry we_want_cnt, for a loader to fill and then count, made when it
  // is not yet; below kMaxWeWant. When memory is short, logs which entry
  // could not be had and ends the program with exit code -1.
  we_want_entry& next_we_want();

  // Loads the wanted conferences list at `path`. Returns 1 when loaded
  // (and logged); 0, after logging why, when the file cannot be opened
  // for reading or cannot be read to its end.
  int load_we_want(const std::string& path);

  // Indexes the entries for first_wanted, sorting in up to `threads`
  // threads at once; load_we_want calls it, with a thread for each
  // processor the program may run on, and so must anything else that
  // changes them.
  void index_we_want(int threads = 1);

  // The index of the first entry in whose name `name` occurs, as
  // find_nocase(entry name, name) would find it, or -1 when none has it.
  // A name met before is answered from a table; a new one is searched
  // for among the list's suffixes that begin with its first two bytes, in
  // time that grows with the logarithm of the list's size, not with the list.
  int first_wanted(std::string_view name) { return first_wanted(name, wanted_hash(name)); }
  // The same, given the name's wanted_hash. Workers in several threads
  // may look names up at once, while the list stays as it was indexed.
  int first_wanted(std::string_view name, uint64_t hash);
  // Hints to load the memory the answer for the name of `hash` lies in:
  // the slot that tells where it is, and, once the slot is loaded, the
  // answer itself.
  void prefetch_slot(uint64_t hash) const;
  void prefetch_answer(uint64_t hash) const;

  // The plain statement of what first_wanted answers: each entry in turn
  // searched for `name` with find_nocase. The reference the fast lookup
  // is tested and fuzzed against.
  int first_wanted_plain(std::string_view name) const;

 private:
  std::unique_ptr<substring_index> index_;
  std::unique_ptr<answer_cache> answers_;
};

// The matcher behind classify_line, for any list of header types and the
// types of kFixedTypes beside them. Types that end in ':' can only end at a
// colon of the line, so they are looked up backwards from each colon in a
// trie of the reversed types; the other types, if any, go through an
// Aho-Corasick automaton over the whole line. With `at_colons` false every
// type goes through the automaton (for comparing the two ways).
class line_matcher {
 public:
  // classify's answers as bits, for gathering them over a line's colons.
  static constexpr uint32_t kIncluded = 1;
  static constexpr uint32_t kNewsgroups = 2;

  line_matcher() { build(nullptr, 0); }
  // Compiles the `cnt` types of a list (none: no list, and every line is
  // included) with the types of kFixedTypes.
  void build(const std::string* types, int cnt, bool at_colons = true);
  // The same with the types of `fixed`, at most kMaxFixedTypes, in place
  // of kFixedTypes. They never count as a list: with no types every line
  // is still included.
  void build(const std::string* types, int cnt, bool at_colons, std::span<const fixed_type> fixed);
  line_class classify(std::string_view line) const;
  line_class classify(std::string_view line, const char* first_colon) const;
  // The same, given the offsets in the line of all its colons, ascending.
  line_class classify(std::string_view line, std::span<const uint32_t> colons) const;

  // True when every type ends in ':': then a line's answers are those of
  // at_colon over its colons, joined, and kIncluded for every line when
  // there are no types (the list's).
  bool colon_types() const { return colon_types_; }
  bool all_included() const { return all_; }
  // Bytes before a colon that at_colon may read: at least 15.
  size_t reach() const { return reach_; }
  // The answers for the types, and the fixed types, that end at `colon`.
  // The reach() bytes before it must be readable, and where they reach
  // past the start of the colon's line, a LF must end the line before it
  // (no type holds a LF). Meaningful only with colon_types().
  uint32_t at_colon(const char* colon) const {
    const auto before = static_cast<unsigned char>(colon[-1]);
    const short_bucket b = short_bucket_[before];
    if (b.cnt == 0) return short_any_;
    uint64_t lo, hi;
    folded_before(colon, lo, hi);
    uint32_t seen = short_any_;
    for (const short_type* t = &short_[b.start]; t != &short_[b.start + b.cnt]; ++t) {
      if (ends_here(*t, lo, hi, colon)) seen |= t->flags;
    }
    return seen;
  }
  // Whether at_colon's answer at `colon` holds kNewsgroups, asking the
  // types that tell a Newsgroups line alone (as a rule one, where the list's
  // types may share its byte before the colon with several).
  bool newsgroups_at_colon(const char* colon) const {
    if ((short_any_ & kNewsgroups) != 0) return true;
    uint64_t lo, hi;
    folded_before(colon, lo, hi);
    for (const short_type& t : newsgroups_short_) {
      if (ends_here(t, lo, hi, colon)) return true;
    }
    return false;
  }

 private:
  // classify, taking the line's colons one by one from `next_colon`, which
  // returns nullptr when there are no more.
  void build_short(const std::string* types, int cnt, std::span<const fixed_type> fixed);
  template <typename NextColon>
  line_class classify_with(std::string_view line, NextColon next_colon) const;

  // A row holds its node's flags in column 0, then the transitions, each
  // the target row's offset in the table, so that a step is one load.
  static constexpr uint32_t kFlags = 3;

  // ascii_fold on each byte of a word of 8 bytes at once.
  static uint64_t fold_word(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    const uint64_t low7 = w & (kOnes * 0x7f);
    const uint64_t from_a = low7 + kOnes * (0x80 - 'A');      // top bit: >= 'A'
    const uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // top bit: > 'Z'
    const uint64_t capital = (from_a & ~past_z & ~w) & (kOnes * 0x80);
    return w | (capital >> 2);
  }
  // A type's last 16 bytes or fewer, folded and right-aligned in 16 bytes
  // that end at a colon (lo the first 8, hi the last 8), with the bytes
  // they cover; the bytes of a longer type before those are in rest_.
  struct short_type {
    uint64_t lo, lo_mask, hi, hi_mask;
    uint32_t flags;
    uint32_t rest_at;   // offset of the type's first bytes in rest_
    uint32_t rest_len;  // bytes before the last 16
  };
  // The 16 bytes that end at `colon`, folded: the first 8 in `lo`, the
  // last 8 in `hi`.
  static void folded_before(const char* colon, uint64_t& lo, uint64_t& hi) {
    std::memcpy(&lo, colon - 15, 8);
    std::memcpy(&hi, colon - 7, 8);
    lo = fold_word(lo);
    hi = fold_word(hi);
  }
  // Whether the type `t` ends at `colon`, whose 16 bytes up to it, folded,
  // are `lo` and `hi`.
  bool ends_here(const short_type& t, uint64_t lo, uint64_t hi, const char* colon) const {
    return ((hi & t.hi_mask) == t.hi) && ((lo & t.lo_mask) == t.lo) &&
           (t.rest_len == 0 || rest_matches(colon - 15 - t.rest_len, t));
  }
  bool rest_matches(const char* p, const short_type& t) const {
    for (uint32_t i = 0; i < t.rest_len; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (ascii_fold(c) != static_cast<unsigned char>(rest_[t.rest_at + i])) return false;
    }
    return true;
  }
  // The short types whose byte before the colon is a given byte. Each
  // type, and each fixed type, is in short_ at most twice (a letter in both
  // cases), so a full list's offsets fit 16 bits.
  struct short_bucket {
    uint16_t start = 0;
    uint16_t cnt = 0;
  };
  static_assert(2 * (kMaxHt + kMaxFixedTypes) <= UINT16_MAX);
  bool colon_types_ = true;
  size_t reach_ = 15;
  uint32_t short_any_ = 0;  // flags of the type ":" alone, found at every colon
  std::vector<short_type> short_;
  std::vector<short_type> newsgroups_short_;  // those whose flags hold kNewsgroups, once each
  std::string rest_;
  short_bucket short_bucket_[256];

  struct automaton {
    std::vector<uint32_t> next;  // rows stride_ wide; row 0 is the root
    bool empty() const { return next.empty(); }
  };
  // A byte's column: letters folded; bytes no type holds share column 1.
  uint8_t column_[256] = {};
  uint32_t stride_ = 0;
  bool all_ = true;         // no types of a list: every line is included
  uint32_t nonempty_ = 0;   // answers of an empty type, which every non-empty line gets
  automaton back_;          // reversed types ending in ':', walked from a colon
  automaton scan_;          // Aho-Corasick over the other types
  uint32_t scan_goal_ = 0;  // flags at which the automaton can stop
};

// The header types looked for in every head line, whatever VSK-INCL.TXT
// holds, one row each with the answer a line holding it gets: kNewsgroups
// tells a Newsgroups line, kIncluded keeps the line under every list. The
// rows are matched beside the list's types and are never of the list, so
// that with no VSK-INCL.TXT every line is still kept. (veska-feed holds
// its own list of the types a news server needs, which every list must
// keep; the program adds none of them.)
inline constexpr fixed_type kFixedTypes[] = {
    {kNewsgroupsName, line_matcher::kNewsgroups},
};
static_assert(std::size(kFixedTypes) <= kMaxFixedTypes);

// Whether every type of kFixedTypes that tells a Newsgroups line ends in
// "s:", in either case: the head notes look for a whole head's Newsgroups
// lines only at the colons after an 's' (note_whole_head).
constexpr bool newsgroups_types_end_in_s() {
  for (const fixed_type& f : kFixedTypes) {
    if ((f.answer & line_matcher::kNewsgroups) == 0) continue;
    const size_t n = f.name.size();
    if (n < 2 || f.name[n - 1] != ':' || (f.name[n - 2] != 's' && f.name[n - 2] != 'S')) {
      return false;
    }
  }
  return true;
}
static_assert(newsgroups_types_end_in_s());

// The included header types of a run, from VSK-INCL.TXT, and the matcher
// compiled from them that the header scan classes head lines with.
class header_types {
 public:
  std::string ht[kMaxHt];
  int ht_cnt = 0;

  // Loads VSK-INCL.TXT from the current directory when it can be opened,
  // printing the console line; silent when it cannot. False, after logging
  // why, when it was opened but cannot be read to its end.
  bool load_ht();

  // Compiles the types for classify_line; load_ht calls it, and so must
  // anything else that changes them.
  void index_ht() { matcher_.build(ht, ht_cnt); }

  // Whether a header line goes into the output: 1 when there is no list,
  // 1 + the index of the first type found in the line, or 0; the types of
  // kFixedTypes that answer kIncluded count after the list's. A search of
  // each type in turn: the plain statement of the rule that the matcher's
  // answers are tested and fuzzed against.
  int header_included(std::string_view line) const;

  // Both answers for `line` in one pass over it, in time that does not
  // grow with the number of types.
  line_class classify_line(std::string_view line) const { return matcher_.classify(line); }
  // The same, for a line whose first colon the caller has found already
  // (nullptr: it has none).
  line_class classify_line(std::string_view line, const char* first_colon) const {
    return matcher_.classify(line, first_colon);
  }

  // The matcher, compiled from the loaded types.
  const line_matcher& matcher() const { return matcher_; }

 private:
  line_matcher matcher_;
};

}  // namespace veska

#endif  // VESKA_LISTS_H_

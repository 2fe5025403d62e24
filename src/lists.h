// The selection lists: the wanted conferences (we_want) and the included
// header types of VSK-INCL.TXT (ht), their loaders, and find_nocase, the
// case-blind search they are matched with.
#ifndef VESKA_LISTS_H_
#define VESKA_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veska {

inline constexpr int kMaxWeWant = 2500;    // capacity of we_want
inline constexpr int kMaxHt = 32;          // capacity of ht
inline constexpr size_t kWeWantRead = 78;  // characters of one read of the wanted list
inline constexpr size_t kHtRead = 64;      // characters of one read of VSK-INCL.TXT
inline constexpr char kInclName[] = "VSK-INCL.TXT";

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

extern we_want_entry* we_want[kMaxWeWant];
extern int we_want_cnt;
extern std::string ht[kMaxHt];
extern int ht_cnt;

// Allocates all kMaxWeWant entries, each by itself; when memory is short,
// logs which and ends the program with exit code -1.
void alloc_we_want();

// Loads the wanted conferences list at `path` into we_want. Returns 1 when
// loaded (and logged); 0, after logging why, when the file cannot be
// opened for reading and updating or cannot be read to its end.
int load_we_want(const std::string& path);

// Loads VSK-INCL.TXT from the current directory into ht when it can be
// opened, printing the console line; silent when it cannot. False, after
// logging why, when it was opened but cannot be read to its end.
bool load_ht();

// Indexes the loaded we_want entries for first_wanted; load_we_want calls
// it, and so must anything else that changes the entries.
void index_we_want();

// The index of the first we_want entry in whose name `name` occurs, as
// find_nocase(entry name, name) would find it, or -1 when none has it.
// Takes time in proportion to the name, however long the list.
int first_wanted(std::string_view name);

// Whether a header line goes into the output: 1 when there is no list,
// 1 + the index of the first entry found in the line, or 0.
int header_included(std::string_view line);

}  // namespace veska

#endif  // VESKA_LISTS_H_

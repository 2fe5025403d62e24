#include "lists.h"

#include <cstring>
#include <new>

#include "log.h"
#include "platform/platform.h"

namespace veska {

we_want_entry* we_want[kMaxWeWant];
int we_want_cnt = 0;
std::string ht[kMaxHt];
int ht_cnt = 0;

namespace {

inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Reads a list file as text: CRs dropped wherever they stand, a Ctrl-Z
// ending the data, and each read taking characters up to and including
// the next LF but never more than `limit`. Hands each read to `take`
// without its final LF. A read error ends the file like its end.
template <typename Take>
void read_text_lines(int fd, size_t limit, Take take) {
  std::string piece;
  char block[4096];
  for (;;) {
    ssize_t n = read_block(fd, block, sizeof block);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = block[i];
      if (c == '\r') continue;
      if (c == '\x1a') {
        if (!piece.empty()) take(std::string_view(piece));
        return;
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
}

}  // namespace

size_t find_nocase(std::string_view text, std::string_view pattern) {
  if (text.empty() || pattern.size() > text.size()) return 0;
  if (pattern.empty()) return 1;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  const unsigned char first = fold(p[0]);
  const size_t last_start = text.size() - pattern.size();
  for (size_t i = 0; i <= last_start; ++i) {
    if (fold(t[i]) != first) continue;
    size_t k = 1;
    while (k < pattern.size() && fold(t[i + k]) == fold(p[k])) ++k;
    if (k == pattern.size()) return i + 1;
  }
  return 0;
}

void alloc_we_want() {
  for (int i = 0; i < kMaxWeWant; ++i) {
    if (we_want[i] != nullptr) continue;  // allocated by an earlier run in this process
    we_want[i] = new (std::nothrow) we_want_entry;
    if (we_want[i] == nullptr) {
      log_msg(format("Unable to allocate memory for we_want[%d]", i));
      exit_program(-1);
    }
  }
}

int load_we_want(const std::string& path) {
  int fd = open_read_update(path);
  if (fd < 0) {
    log_msg(format("ERROR: Cannot open %s, cannot continue.  Program terminated.", path.c_str()));
    log_msg("Program terminated, no files processed.");
    return 0;
  }
  read_text_lines(fd, kWeWantRead, [](std::string_view text) {
    if (we_want_cnt < kMaxWeWant) {
      we_want_entry& e = *we_want[we_want_cnt];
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
  close_file(fd);
  log_msg(format("Read %d desired conferences from %s", we_want_cnt, path.c_str()));
  return 1;
}

void load_ht() {
  int fd = open_read_update(kInclName);
  if (fd < 0) return;
  read_text_lines(fd, kHtRead, [](std::string_view text) {
    if (ht_cnt < kMaxHt) {
      ht[ht_cnt++].assign(text);
    } else {
      log_msg("included Header Types list variable ht_cnt exceeded.");
    }
  });
  close_file(fd);
  the_console().print("\n\rIncluded headers list: VSK-INCL.TXT");
}

int header_included(std::string_view line) {
  if (ht_cnt == 0) return 1;
  for (int i = 0; i < ht_cnt; ++i) {
    if (find_nocase(line, ht[i]) != 0) return i + 1;
  }
  return 0;
}

}  // namespace veska

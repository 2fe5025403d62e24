#include "select.h"

#include <algorithm>
#include <cstring>

#include "format.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "settings.h"

namespace veska {

namespace {

// Head lines are many and short; they are gathered and written in blocks.
constexpr size_t kOutBufSize = 1 << 18;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank_led(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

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

// Prints the verbose lead of a Newsgroups line and lists its names in
// ng_list, with their hashes.
void list_newsgroups(article_head& h, std::string_view line) {
  h.ng_cnt = 0;
  if (settings.verbose) {
    console& con = the_console();
    con.color(kYellow);
    // "\r\n%14s ": the batch line right-aligned in 14 columns, its control
    // bytes escaped first so that the width counts what is shown.
    const std::string batch_line = escaped_article(h.ah[0]);
    static constexpr std::string_view kLead = "\r\n              ";
    con.print(kLead.substr(0, 2 + (batch_line.size() < 14 ? 14 - batch_line.size() : 0)));
    con.print(batch_line);
    con.print(" ");
    con.color(kBrown);
    con.print(escaped_article(line));
    con.color(kWhite);
  }

  cut_newsgroups(line, [&h](std::string_view name) {
    if (h.ng_cnt < kMaxNg) {
      h.ng_hash[h.ng_cnt] = wanted_hash(name);
      h.ng_list[h.ng_cnt++] = name;
    } else {
      log_msg("'Newsgroups:' list exceeded.");
    }
    return true;
  });
}

// Decides from the names in ng_list whether the article is selected.
void match_listed(article_head& h, tallies& tally) {
  h.selected = false;
  for (int n = 0; n < h.ng_cnt; ++n) {
    // A name longer than a slot holds matches nothing; no wanted entry is
    // that long anyway.
    if (h.ng_list[n].size() > kMaxNgLen) continue;
    const int w = first_wanted(h.ng_list[n], h.ng_hash[n]);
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
    h.selected = true;
    ++entry.count;
    ++tally.msg_cnt;
    ++tally.total_msg_cnt;
    return;
  }
}

}  // namespace

void match_newsgroups(article_head& h, tallies& tally, std::string_view line) {
  list_newsgroups(h, line);
  match_listed(h, tally);
}

namespace {

// Asks the processor to load what the scan of a head a little ahead will
// look at first: its batch line, its Newsgroups line and the answer for its
// first newsgroup. The reader's bytes were read in by the other thread.
void load_ahead(const fill_notes& notes) {
  constexpr size_t kHeadsAhead = 2;
  const block_notes::head* next = notes.head_ahead(kHeadsAhead);
  if (next == nullptr) return;
  const char* data = notes.data();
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
void keep_slots(article_head& h) {
  for (int i = 1; i < h.ah_cnt; ++i) {
    if (h.ah[i].data() == h.ah_copy[i].data()) continue;
    h.ah_copy[i].assign(h.ah[i]);
    h.ah[i] = h.ah_copy[i];
  }
}

}  // namespace

namespace {

// The header scan of a head the read-ahead thread noted whole: only its
// Newsgroups lines are looked at, in order, as the scan line by line would
// meet them; no line of it is past the slot table or left out.
void scan_whole_head(conf_page& reader, const fill_notes& notes, article_head& h, tallies& tally,
                     const block_notes::head& noted) {
  for (const block_notes::span& s : notes.spans(noted)) {
    list_newsgroups(h, notes.text(s));
    match_listed(h, tally);
  }
  h.whole_head = reader.pass_to(noted.body);
  h.line_buf.assign(notes.last_line(noted));
}

}  // namespace

void scan_headers(conf_page& reader, article_head& h, tallies& tally) {
  h.ah_cnt = 1;
  h.selected = false;
  h.excl_cnt = 0;
  h.whole_head = {};
  h.head_end_cut = false;
  h.ah_copy[0] = h.line_buf;
  h.ah[0] = h.ah_copy[0];
  h.byte_cnt = parse_byte_count(h.ah[0]);
  fill_notes& notes = reader.notes();
  const block_notes::head* const noted_head = notes.head_at(reader.fill_pos());
  if (noted_head != nullptr) {
    load_ahead(notes);
    if (noted_head->kind == block_notes::head_kind::whole) {
      return scan_whole_head(reader, notes, h, tally, *noted_head);
    }
  }

  // A blank-led line after a header line continues it: it shares that
  // line's fate, so a folded header is kept or left out whole.
  bool after_header = false;
  bool last_included = false;
  // A header line longer than the reader hands out at once comes in
  // pieces, and its later pieces share its fate in the same way; its LF
  // is left out of the count only when no piece of it is written.
  bool cut_before = false;
  bool line_written = false;
  // The names of a Newsgroups line are looked up once the lines after it
  // have been scanned, by when their answers are in the processor's cache;
  // always before ng_list's views could go stale. Nothing shows the delay,
  // except the verbose detail, which is printed as the line is met.
  bool match_pending = false;
  auto settle = [&match_pending, &h, &tally] {
    if (match_pending) match_listed(h, tally);
    match_pending = false;
  };
  // The lines the read-ahead thread has classed already, if any; the
  // rest are classed here as they come.
  const std::span<const block_notes::line> noted = noted_head != nullptr
                                                       ? notes.lines(*noted_head)
                                                       : std::span<const block_notes::line>();
  size_t next_noted = 0;
  for (;;) {
    // Head lines are looked at where they lie in the reader's buffer; only
    // a line that crosses a fill is read into line_buf.
    std::string_view line;
    bool in_fill = true;
    bool cut = false;
    bool ends_head = false;
    line_class kind{last_included, false};
    if (next_noted < noted.size()) {
      const block_notes::line& l = noted[next_noted++];
      line = reader.pass_line(l.end);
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
        keep_slots(h);
        reader.read_line(h.line_buf);
        line = h.line_buf;
        cut = reader.line_cut();
      }
      const bool continuation = cut_before || (after_header && is_blank_led(line));
      if (!continuation) {
        const char* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
        ends_head = colon == nullptr;
        if (!ends_head) kind = classify_line(line, colon);
      }
    }
    if (ends_head) {
      settle();
      // The line that ended the head is what line_buf holds afterwards.
      if (in_fill) h.line_buf.assign(line);
      h.head_end_cut = cut;
      return;
    }
    const bool included = kind.included;
    const bool stored = h.ah_cnt < kMaxAh;
    if (stored) {
      if (in_fill) {
        h.ah[h.ah_cnt] = line;
      } else {
        h.ah_copy[h.ah_cnt] = h.line_buf;
        h.ah[h.ah_cnt] = h.ah_copy[h.ah_cnt];
      }
      h.ah_written[h.ah_cnt] = included;
      h.ah_joined[h.ah_cnt] = cut_before;
    }
    // Every head line that will not be written takes its bytes and LF out
    // of the article's count, whether filtered or past the table's end.
    const bool written = included && stored;
    line_written = (cut_before && line_written) || written;
    if (!written) h.excl_cnt += static_cast<uint32_t>(line.size());
    if (!cut && !line_written) ++h.excl_cnt;
    if (kind.newsgroups) {
      settle();
      list_newsgroups(h, line);
      if (settings.verbose) {
        match_listed(h, tally);
      } else {
        for (int n = 0; n < h.ng_cnt; ++n) prefetch_wanted(h.ng_hash[n]);
        match_pending = true;
      }
    }
    if (stored) {
      ++h.ah_cnt;
    } else {
      log_msg("ah_cnt exceeded.");
    }
    after_header = true;
    last_included = included;
    cut_before = cut;
  }
}

// ---- The article loop ----------------------------------------------------------

namespace {

void rewrite_byte_count(article_head& h) {
  const int32_t new_cnt = static_cast<int32_t>(static_cast<uint32_t>(h.byte_cnt) - h.excl_cnt);
  h.ah_copy[0].resize(kBatchMarkerLen);
  h.ah_copy[0] += std::to_string(new_cnt);
  h.ah[0] = h.ah_copy[0];
  if (settings.verbose) {
    the_console().print(format("\r\nMessage byte count adjusted from %ld bytes to %ld bytes.",
                               static_cast<long>(h.byte_cnt), static_cast<long>(new_cnt)));
  }
}

void write_head(const article_head& h, out_batch& out) {
  out.put(h.ah[0]);
  out.put("\n", 1);
  if (!h.whole_head.empty()) {
    out.put(h.whole_head);
    return;
  }
  // Lines written one after the other that lie one after the other in the
  // reader's buffer, each followed there by its LF, go out as one piece.
  // A copied line is followed by its string's terminator instead.
  const char* run = nullptr;
  size_t run_len = 0;
  for (int i = 1; i < h.ah_cnt; ++i) {
    if (!h.ah_written[i]) continue;
    const std::string_view line = h.ah[i];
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
      if (i + 1 == h.ah_cnt || !h.ah_joined[i + 1]) out.put("\n", 1);
    }
  }
  if (run != nullptr) out.put(run, run_len);
  out.put(h.line_buf);
  if (!h.head_end_cut) out.put("\n", 1);
}

}  // namespace

namespace {

// How the loop ends where the input ended: used up, or cut off by a read
// that failed.
select_end input_end(const conf_page& reader) {
  return reader.read_failed() ? select_end::read_failed : select_end::done;
}

}  // namespace

select_end select_articles(conf_page& reader, out_batch& out, const std::string& in_path,
                           tallies& tally) {
  // The head is kept from one article to the next: its line buffer holds
  // the batch line that starts the next article.
  article_head h;
  if (reader.next_batch(h.line_buf) == 0) return input_end(reader);
  for (;;) {
    scan_headers(reader, h, tally);
    if (h.selected && h.excl_cnt != 0) rewrite_byte_count(h);
    if (settings.check_esc && the_keyboard().key_waiting() &&
        the_keyboard().read_key() == kEscKey) {
      // A head cut short by a failed read is no article to stop after.
      return reader.read_failed() ? select_end::read_failed : select_end::esc;
    }
    if (h.selected) write_head(h, out);
    const int more =
        h.selected ? reader.copy_batch(h.line_buf, out) : reader.next_batch(h.line_buf);
    if (out.failed()) return select_end::write_failed;
    if (more == 0) return input_end(reader);
    if (reader.at_end()) {
      log_msg(format("EOF on input .BAG file %s.  %lld messages copied.", escaped(in_path).c_str(),
                     static_cast<long long>(tally.msg_cnt)));
      return select_end::done;
    }
  }
}

}  // namespace veska

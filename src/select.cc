#include "select.h"

#include <algorithm>
#include <cstring>

#include "format.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"

namespace veska {

namespace {

// Head lines are many and short; they are gathered and written in blocks.
constexpr size_t kOutBufSize = 1 << 18;

bool is_blank_led(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

}  // namespace

// ---- out_batch ---------------------------------------------------------------

out_batch::out_batch() : buf_(kOutBufSize) {}

void out_batch::reset(int fd) {
  fd_ = fd;
  open_ = nullptr;
  open_failed_ = false;
  used_ = 0;
  written_ = 0;
  failed_ = false;
  error_ = 0;
}

void out_batch::reset_deferred(std::function<int()> open) {
  reset(-1);
  open_ = std::move(open);
}

bool out_batch::open_now() {
  if (failed_) return false;
  if (fd_ >= 0 || !open_) return true;
  fd_ = open_();
  open_ = nullptr;
  if (fd_ < 0) {
    open_failed_ = true;
    failed_ = true;
    error_ = last_error();
    return false;
  }
  return true;
}

void out_batch::write_through(const char* data, size_t len) {
  if (failed_ || !open_now()) return;
  if (!write_all(fd_, data, len)) {
    failed_ = true;
    error_ = last_error();
    return;
  }
  written_ += static_cast<int64_t>(len);
}

void out_batch::cut_back(int64_t size) {
  if (failed_) return;
  if (size >= written_) {
    used_ = static_cast<size_t>(size - written_);
    return;
  }
  used_ = 0;
  if (!cut_file(fd_, size)) {
    failed_ = true;
    error_ = last_error();
    return;
  }
  written_ = size;
}

bool out_batch::read_back(int64_t at, char* buf, size_t len) {
  if (failed_) return false;
  // The bytes before written_ are in the file, the rest in the buffer.
  const size_t from_file =
      at < written_ ? std::min(len, static_cast<size_t>(written_ - at)) : size_t{0};
  if (from_file > 0) {
    const ssize_t got = read_at(fd_, buf, from_file, at);
    if (got != static_cast<ssize_t>(from_file)) {
      failed_ = true;
      // A file that ends early was cut short behind the program's back.
      error_ = got < 0 ? last_error() : EIO;
      return false;
    }
  }
  if (from_file < len) {
    const size_t in_buf = static_cast<size_t>(at + static_cast<int64_t>(from_file) - written_);
    std::memcpy(buf + from_file, buf_.data() + in_buf, len - from_file);
  }
  return true;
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

// ---- line_store ------------------------------------------------------------------

namespace {

// Bytes of one chunk of line copies, unless a line needs more; the chunks
// past this many bytes in all are let go when the store is emptied.
constexpr size_t kChunkSize = 1 << 16;
constexpr size_t kChunksKept = 16;

}  // namespace

std::string_view line_store::keep(std::string_view line, bool with_lf) {
  // The byte after the copy says whether a LF follows it, as in the fill.
  const size_t need = line.size() + 1;
  if (chunk_ < chunks_.size() && chunks_[chunk_].size() - used_ < need) {
    ++chunk_;
    used_ = 0;
  }
  if (chunk_ < chunks_.size() && chunks_[chunk_].size() < need) {
    chunks_[chunk_] = std::string();  // unused: made again to fit
    chunks_[chunk_].resize(need);
  }
  if (chunk_ == chunks_.size()) chunks_.emplace_back(std::max(kChunkSize, need), '\0');
  char* at = chunks_[chunk_].data() + used_;
  std::memcpy(at, line.data(), line.size());
  at[line.size()] = with_lf ? '\n' : '\0';
  used_ += need;
  return std::string_view(at, line.size());
}

void line_store::clear() {
  // Most heads lie in the reader's fill and copy nothing.
  if (chunk_ == 0 && used_ == 0) return;
  if (chunks_.size() > kChunksKept) chunks_.resize(kChunksKept);
  for (std::string& c : chunks_) {
    if (c.size() > kChunkSize) std::string().swap(c);
  }
  std::erase_if(chunks_, [](const std::string& c) { return c.empty(); });
  chunk_ = 0;
  used_ = 0;
}

// ---- Header scan ---------------------------------------------------------------

std::string& trim_blanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

namespace {

// Shows on the console a batch line that the output holds, read back from
// there a stretch at a time. A line that cannot be read back is shown as
// far as it could be; the output has failed then, and the loop says so.
void print_batch_line(console& con, const article_head& h) {
  constexpr size_t kStretch = 65536;
  std::string stretch;
  for (uint64_t done = 0; done < h.batch_len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStretch, h.batch_len - done));
    stretch.resize(n);
    if (!h.batch_out->read_back(h.batch_at + static_cast<int64_t>(done), stretch.data(), n)) {
      return;
    }
    con.print(escaped_article(stretch));
    done += n;
  }
}

// Prints the verbose lead of a Newsgroups line and lists its names in
// ng_list, with their hashes.
void list_newsgroups(article_loop& r, article_head& h, std::string_view line) {
  h.ng_cnt = 0;
  if (r.settings.verbose) {
    console& con = r.report.con();
    con.color(kYellow);
    if (h.batch_out != nullptr) {
      // Far wider than 14 columns.
      con.print("\r\n");
      print_batch_line(con, h);
    } else {
      // "\r\n%14s ": the batch line right-aligned in 14 columns, its control
      // bytes escaped first so that the width counts what is shown.
      const std::string batch_line = escaped_article(h.ah[0]);
      static constexpr std::string_view kLead = "\r\n              ";
      con.print(kLead.substr(0, 2 + (batch_line.size() < 14 ? 14 - batch_line.size() : 0)));
      con.print(batch_line);
    }
    con.print(" ");
    con.color(kBrown);
    con.print(escaped_article(line));
    con.color(kWhite);
  }

  cut_newsgroups(line, [&h, &r](std::string_view name) {
    if (h.ng_cnt < kMaxNg) {
      h.ng_hash[h.ng_cnt] = wanted_hash(name);
      h.ng_list[h.ng_cnt++] = name;
    } else {
      r.report.log("'Newsgroups:' list exceeded.");
    }
    return true;
  });
}

// Decides from the names in ng_list whether the article is selected.
void match_listed(article_loop& r, article_head& h) {
  h.selected = false;
  for (int n = 0; n < h.ng_cnt; ++n) {
    // A name longer than a slot holds matches nothing; no wanted entry is
    // that long anyway.
    if (h.ng_list[n].size() > kMaxNgLen) continue;
    const int w = r.wanted.first_wanted(h.ng_list[n], h.ng_hash[n]);
    if (w < 0) continue;
    // The first match wins: the article's names in order, then the list's.
    const we_want_entry& entry = *r.wanted.we_want[w];
    if (r.settings.verbose) {
      console& con = r.report.con();
      con.color(kRed);
      con.print(" = ");
      con.print(escaped(entry.view()));
      con.color(kLightRed);
      con.print(" <--match!");
      con.color(kWhite);
    }
    h.selected = true;
    r.report.credit(w);
    return;
  }
}

}  // namespace

void match_newsgroups(article_loop& r, article_head& h, std::string_view line) {
  list_newsgroups(r, h, line);
  match_listed(r, h);
}

namespace {

// Asks the processor to load what the scan of a head a little ahead will
// look at first: its batch line, its Newsgroups line and the answer for its
// first newsgroup. The reader's bytes were read in by the other thread.
void load_ahead(const article_loop& r, const fill_notes& notes) {
  constexpr size_t kHeadsAhead = 2;
  const block_notes::head* next = notes.head_ahead(kHeadsAhead);
  if (next == nullptr) return;
  const char* data = notes.data();
  // The batch line ends right before the head: most are shorter than 32
  // bytes.
  __builtin_prefetch(data + (next->start > 32 ? next->start - 32 : 0));
  __builtin_prefetch(data + next->start - 1);
  if (next->body != 0) __builtin_prefetch(data + next->body);
  // The answer's slot two heads ahead, and the answer that the slot of the
  // head after this one, loaded a head ago, tells of.
  if (const block_notes::head* after = notes.head_ahead(1);
      after != nullptr && after->keyed_line != 0) {
    r.wanted.prefetch_answer(after->key);
  }
  if (next->keyed_line == 0) return;
  __builtin_prefetch(data + next->keyed_line);
  __builtin_prefetch(data + next->keyed_line + 64);
  r.wanted.prefetch_slot(next->key);
}

// Makes every stored slot hold its own copy, before the reader refills the
// buffer that the slots view. A line that a LF followed is copied with it,
// so that lines kept one after the other still go out as one piece.
void keep_slots(article_head& h) {
  for (int i = std::max(h.kept_cnt, 1); i < h.ah_cnt; ++i) {
    const std::string_view line = h.ah[i];
    h.ah[i] = h.copies.keep(line, !line.empty() && line.data()[line.size()] == '\n');
  }
  h.kept_cnt = h.ah_cnt;
}

// Makes room in the slot table for one more slot.
void grow_slots(article_head& h) {
  if (static_cast<size_t>(h.ah_cnt) < h.ah.size()) return;
  const size_t n = std::max(article_head::kFirstSlots, h.ah.size() * 2);
  h.ah.resize(n);
  h.ah_written.resize(n);
  h.ah_joined.resize(n);
}

}  // namespace

namespace {

// The header scan of a head noted whole, first: its Newsgroups lines are
// matched, in order, as the scan line by line would meet them. Then,
// unless the article is selected and a header list filters its head, the
// head is passed whole, and true returned: no line of it is past the slot
// table, and none is left out or written but as it lies.
bool scan_whole_head(article_loop& r, const fill_notes& notes, article_head& h,
                     const block_notes::head& noted) {
  for (const block_notes::span& s : notes.spans(noted)) {
    list_newsgroups(r, h, notes.text(s));
    match_listed(r, h);
  }
  if (h.selected && !r.types.matcher().all_included()) return false;
  h.head_pieces.push_back(r.reader.pass_to(noted.body));
  h.line_buf.assign(notes.last_line(noted));
  return true;
}

// The header scan of a selected head noted whole, once a header list has
// classed its lines (`lines`, from note_head_lines): when they run to the
// line that ends the head, every line lies in the fill and the head is
// shorter than a line may be, so all of it fits the slot table, and the
// lines are taken as the slots would take them but straight into the runs
// that are written. False, taking nothing, when the lines stop short.
bool filter_whole_head(conf_page& reader, const fill_notes& notes, article_head& h,
                       const block_notes::head& noted,
                       std::span<const block_notes::line> lines) {
  static_assert(kMaxLineLen <= kMaxHeadBytes);
  if (lines.empty() || lines.back().cls != kLineEndsHead ||
      lines.back().end + 1 != noted.body) {
    return false;
  }
  const char* const data = notes.data();
  const char* run = nullptr;  // the run of kept lines at hand
  const char* start = data + noted.start;
  bool included = false;
  for (const block_notes::line& l : lines.first(lines.size() - 1)) {
    const char* const next = data + l.end + 1;
    // A folded line shares the fate of the line it continues.
    if (l.cls != kLineFolded) included = (l.cls & kLineIncluded) != 0;
    if (included) {
      if (run == nullptr) run = start;
    } else {
      if (run != nullptr) h.head_pieces.emplace_back(run, static_cast<size_t>(start - run));
      run = nullptr;
      h.excl_cnt += static_cast<uint32_t>(next - start);
    }
    start = next;
  }
  // The line that ends the head is written with the run before it.
  if (run == nullptr) run = start;
  h.head_pieces.emplace_back(run, static_cast<size_t>(data + noted.body - run));
  h.line_buf.assign(start, data + lines.back().end);
  reader.pass_to(noted.body);
  return true;
}

}  // namespace

void scan_headers(article_loop& r, article_head& h) {
  conf_page& reader = r.reader;
  h.ah_cnt = 1;
  h.ah_bytes = 0;
  h.kept_cnt = 1;
  h.copies.clear();
  h.selected = false;
  h.excl_cnt = 0;
  h.head_pieces.clear();
  h.head_end_cut = false;
  // A batch line too long to hold was taken, and its count read, as it
  // went into the output.
  if (h.batch_out == nullptr) {
    h.batch_copy = h.line_buf;
    h.ah[0] = h.batch_copy;
    h.byte_cnt = parse_byte_count(h.ah[0]);
  }
  // The head's lines classed already, if any: by the read-ahead thread, or
  // by the scan itself for a head noted whole; the rest are classed here as
  // they come.
  std::span<const block_notes::line> noted;
  // The head's Newsgroups lines were matched before its lines were read.
  bool newsgroups_matched = false;
  fill_notes& notes = reader.notes();
  const block_notes::head* const noted_head = notes.head_at(reader.fill_pos());
  if (noted_head != nullptr) {
    load_ahead(r, notes);
    if (noted_head->kind == block_notes::head_kind::lines) {
      noted = notes.lines(*noted_head);
    } else if (scan_whole_head(r, notes, h, *noted_head)) {
      return;
    } else {
      // The head of a selected article, to filter: its lines are classed
      // here, where they lie in the fill, as the read-ahead thread classes
      // a head's lines, and only for the articles that need it. The walk
      // is given the whole fill, not just the head, so that its last window
      // is looked at 64 bytes at a time too: it ends at the line that ends
      // the head all the same.
      noted_list<block_notes::line> lines;
      lines.place(h.line_notes.data(), h.line_notes.size());
      note_head_lines(r.types.matcher(), notes.data(), reader.fill_size(), noted_head->start,
                      lines);
      noted = {lines.data(), lines.size()};
      if (filter_whole_head(reader, notes, h, *noted_head, noted)) return;
      newsgroups_matched = true;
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
  auto settle = [&match_pending, &r, &h] {
    if (match_pending) match_listed(r, h);
    match_pending = false;
  };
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
        if (!ends_head) kind = r.types.classify_line(line, colon);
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
    const size_t line_bytes = line.size() + (cut ? 0 : 1);
    const bool stored = h.ah_bytes + line_bytes <= kMaxHeadBytes;
    if (stored) {
      grow_slots(h);
      if (in_fill) {
        h.ah[h.ah_cnt] = line;
      } else {
        h.ah[h.ah_cnt] = h.copies.keep(line, !cut);
        if (h.kept_cnt == h.ah_cnt) ++h.kept_cnt;
      }
      h.ah_written[h.ah_cnt] = included;
      h.ah_joined[h.ah_cnt] = cut_before;
      h.ah_bytes += line_bytes;
    }
    // Every head line that will not be written takes its bytes and LF out
    // of the article's count, whether filtered or past the table's end.
    const bool written = included && stored;
    line_written = (cut_before && line_written) || written;
    if (!written) h.excl_cnt += static_cast<uint32_t>(line.size());
    if (!cut && !line_written) ++h.excl_cnt;
    if (kind.newsgroups && !newsgroups_matched) {
      settle();
      list_newsgroups(r, h, line);
      if (r.settings.verbose) {
        match_listed(r, h);
      } else {
        for (int n = 0; n < h.ng_cnt; ++n) r.wanted.prefetch_slot(h.ng_hash[n]);
        match_pending = true;
      }
    }
    if (stored) {
      ++h.ah_cnt;
    } else {
      r.report.log("ah_cnt exceeded.");
    }
    after_header = true;
    last_included = included;
    cut_before = cut;
  }
}

// ---- The article loop ----------------------------------------------------------

namespace {

void rewrite_byte_count(article_loop& r, article_head& h) {
  const int32_t new_cnt = static_cast<int32_t>(static_cast<uint32_t>(h.byte_cnt) - h.excl_cnt);
  h.batch_copy.resize(kBatchMarkerLen);
  h.batch_copy += std::to_string(new_cnt);
  h.ah[0] = h.batch_copy;
  if (r.settings.verbose) {
    r.report.print(format("\r\nMessage byte count adjusted from %ld bytes to %ld bytes.",
                          static_cast<long>(h.byte_cnt), static_cast<long>(new_cnt)));
  }
}

// Reads the rest of a batch line that the reader handed out cut short, the
// first piece of which is in line_buf: every piece goes into `out`, and
// only its count and its first 9 bytes are kept (see batch_out).
void take_batch_line(conf_page& reader, article_head& h, out_batch& out) {
  h.batch_out = nullptr;
  if (!reader.line_cut()) return;
  h.batch_out = &out;
  h.batch_at = out.size();
  h.batch_len = 0;
  h.batch_copy.assign(h.line_buf, 0, kBatchMarkerLen);
  h.ah[0] = h.batch_copy;
  count_reader count;
  for (;;) {
    count.add(h.line_buf);
    out.put(h.line_buf);
    h.batch_len += h.line_buf.size();
    if (!reader.line_cut()) break;
    reader.read_line(h.line_buf);
  }
  h.byte_cnt = count.value();
}

// Takes back from the output a batch line that went there as it was read.
void drop_batch_line(article_head& h, out_batch& out) {
  if (h.batch_out != nullptr) out.cut_back(h.batch_at);
  h.batch_out = nullptr;
}

void write_head(const article_head& h, out_batch& out) {
  // A batch line that went into the output as it was read is there.
  if (h.batch_out == nullptr) out.put(h.ah[0]);
  out.put("\n", 1);
  if (!h.head_pieces.empty()) {
    for (const std::string_view piece : h.head_pieces) out.put(piece);
    return;
  }
  // Lines written one after the other that lie one after the other in the
  // reader's buffer, each followed there by its LF, go out as one piece.
  // A copied line is followed by its string's terminator instead.
  const char* piece = nullptr;
  size_t run_len = 0;
  for (int i = 1; i < h.ah_cnt; ++i) {
    if (!h.ah_written[i]) continue;
    const std::string_view line = h.ah[i];
    const bool lf_follows = !line.empty() && line.data()[line.size()] == '\n';
    if (lf_follows && piece != nullptr && line.data() == piece + run_len) {
      run_len += line.size() + 1;
      continue;
    }
    if (piece != nullptr) out.put(piece, run_len);
    piece = nullptr;
    if (lf_follows) {
      piece = line.data();
      run_len = line.size() + 1;
    } else {
      out.put(line);
      if (i + 1 == h.ah_cnt || !h.ah_joined[i + 1]) out.put("\n", 1);
    }
  }
  if (piece != nullptr) out.put(piece, run_len);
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

select_end select_articles(article_loop& r, out_batch& out, const std::string& in_path) {
  conf_page& reader = r.reader;
  // The head is kept from one article to the next: its line buffer holds
  // the batch line that starts the next article.
  article_head h;
  if (reader.next_batch(h.line_buf) == 0) return input_end(reader);
  take_batch_line(reader, h, out);
  for (;;) {
    if (r.abandon != nullptr && r.abandon->load(std::memory_order_relaxed)) {
      drop_batch_line(h, out);
      return select_end::abandoned;
    }
    // The count is taken from the first byte after the batch line.
    const int64_t body_start = reader.offset();
    scan_headers(r, h);
    const int64_t body_end = count_end(body_start, h.byte_cnt);
    if (h.selected && h.excl_cnt != 0) rewrite_byte_count(r, h);
    if (r.settings.check_esc && the_keyboard().key_waiting() &&
        the_keyboard().read_key() == kEscKey) {
      drop_batch_line(h, out);
      if (out.failed()) return select_end::write_failed;
      // A head cut short by a failed read is no article to stop after.
      return reader.read_failed() ? select_end::read_failed : select_end::esc;
    }
    // Only an article written with its batch line as read keeps the one
    // that went into the output.
    if (!h.selected || h.excl_cnt != 0) drop_batch_line(h, out);
    if (h.selected) write_head(h, out);
    const int more = h.selected ? reader.copy_batch(h.line_buf, out, body_end)
                                : reader.next_batch(h.line_buf, body_end);
    if (more != 0) take_batch_line(reader, h, out);
    if (out.failed()) return select_end::write_failed;
    if (more == 0) return input_end(reader);
    if (reader.at_end()) {
      // The batch line begins no article.
      drop_batch_line(h, out);
      if (out.failed()) return select_end::write_failed;
      r.report.log(format("EOF on input .BAG file %s.  %lld messages copied.",
                          escaped(in_path).c_str(), static_cast<long long>(r.report.msg_cnt())));
      return select_end::done;
    }
  }
}

// ---- In the run's own thread ---------------------------------------------------

namespace {

// Runs `body` with a loop over the run's reader and lists, reporting at
// once, then moves the run's tallies by what it credited.
template <typename Body>
auto in_run(run& r, Body&& body) {
  file_report report;
  article_loop loop{r.reader, r.settings, r.types, r.wanted, report};
  const auto end = body(loop);
  r.tally.msg_cnt += report.msg_cnt();
  take_tallies(r, report);
  return end;
}

}  // namespace

void scan_headers(run& r, article_head& head) {
  in_run(r, [&](article_loop& loop) {
    scan_headers(loop, head);
    return 0;
  });
}

void match_newsgroups(run& r, article_head& head, std::string_view line) {
  in_run(r, [&](article_loop& loop) {
    match_newsgroups(loop, head, line);
    return 0;
  });
}

select_end select_articles(run& r, out_batch& out, const std::string& in_path) {
  return in_run(r, [&](article_loop& loop) { return select_articles(loop, out, in_path); });
}

}  // namespace veska

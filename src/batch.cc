// The batch reader: one buffer, refilled from the attached batch file, and
// the scans that find batch lines, copy article text and read lines.
#include "batch.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>
#include <system_error>

#include "log.h"
#include "platform/platform.h"

namespace veska {

conf_page::conf_page(size_t buf_size)
    : buf_size_(buf_size), buf_(static_cast<char*>(alloc_memory(buf_size))) {
  if (buf_ == nullptr) {
    the_console().print("\n\rUnable to allocate memory for .BAG input buffer...");
    report_failure("cannot allocate the input buffer", error_text(ENOMEM));
    exit_program(-1);
  }
}

conf_page::conf_page(size_t buf_size, std::nothrow_t)
    : buf_size_(buf_size), buf_(static_cast<char*>(alloc_memory(buf_size))) {}

conf_page::~conf_page() {
  if (buf_ != nullptr) free_memory(buf_, buf_size_);
}

// ---- file_source ----------------------------------------------------------------

void file_source::reset(int fd, int64_t size) {
  fd_ = fd;
  size_ = size;
  done_ = 0;
  failed_ = false;
  error_ = 0;
  head_.clear();
  head_pos_ = 0;
}

std::string_view file_source::read_head(size_t len) {
  // The room is marked handed out while the file is read into it.
  head_.resize(len);
  head_pos_ = len;
  // A read may bring fewer bytes than it was asked for (a signal, some
  // file systems): the head is read until it holds them all or the file
  // ends, so that how the file is packed is told from all of them.
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(head_.data() + got, len - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head_.resize(got);
  head_pos_ = 0;
  return head_;
}

ssize_t file_source::read(char* buf, size_t len) {
  if (head_pos_ < head_.size()) {
    const size_t n = std::min(len, head_.size() - head_pos_);
    std::memcpy(buf, head_.data() + head_pos_, n);
    head_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  if (failed_) return -1;
  if (at_end()) return 0;
  // Never past the length at open: what is appended meanwhile belongs to
  // the next run, and a block that took it would cut an article in two.
  const ssize_t got = read_block(fd_, buf, std::min(len, static_cast<size_t>(size_ - done_)));
  // A file that ends before that length was cut short while it was read:
  // the articles it held are no longer all there to be had.
  if (got <= 0) {
    failed_ = true;
    error_ = got < 0 ? last_error() : 0;
    return -1;
  }
  done_ += got;
  return got;
}

// ---- conf_page ---------------------------------------------------------------------

void conf_page::attach(byte_source& src) {
  src_ = &src;
  buf_cnt_ = -1;
  pos_ = 0;
  line_start_ = true;
  ended_ = false;
  notes_.reset(nullptr, buf_);
  base_ = 0;
  next_at_ = 0;
  ahead_.clear();
  ahead_pos_ = 0;
}

void conf_page::attach(int fh) {
  file_id id;
  if (file_state(fh, id)) {
    own_src_.reset(fh, id.size);
  } else {
    own_src_.reset(-1, 1);  // its first read fails
  }
  attach(own_src_);
}

bool conf_page::at_end() { return exhausted() && !read_failed() && source_done(); }

bool conf_page::refill() {
  ssize_t got;
  const block_notes* notes = nullptr;
  if (!ahead_drained()) {
    // Bytes read ahead come first, without notes.
    got = static_cast<ssize_t>(std::min(buf_size_, ahead_.size() - ahead_pos_));
    std::memcpy(buf_, ahead_.data() + ahead_pos_, static_cast<size_t>(got));
    ahead_pos_ += static_cast<size_t>(got);
  } else {
    // What was read ahead for a long article is not kept for the run.
    if (ahead_.capacity() > buf_size_) std::string().swap(ahead_);
    ahead_.clear();
    ahead_pos_ = 0;
    got = src_->fill(buf_, buf_size_);
    if (got > 0) notes = src_->notes();
  }
  pos_ = 0;
  base_ = next_at_;
  notes_.reset(notes, buf_);
  if (got <= 0) {
    ended_ = true;
    buf_cnt_ = -1;
    return false;
  }
  buf_cnt_ = got;
  next_at_ += got;
  return true;
}

void conf_page::read_ahead_to(int64_t end) {
  if (ahead_pos_ > 0) {
    ahead_.erase(0, ahead_pos_);
    ahead_pos_ = 0;
  }
  while (next_at_ + static_cast<int64_t>(ahead_.size()) < end && !src_->at_end()) {
    const size_t had = ahead_.size();
    ahead_.resize(had + buf_size_);
    const ssize_t got = src_->read(ahead_.data() + had, buf_size_);
    ahead_.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    // A failed read ends the bytes here; the fills meet it in turn.
    if (got <= 0) break;
  }
}

char conf_page::byte_at(int64_t at) const {
  if (at < next_at_) return buf_[at - base_];
  return ahead_[ahead_pos_ + static_cast<size_t>(at - next_at_)];
}

bool conf_page::batch_line_at(int64_t at) {
  // Every byte before the fill that can lie before `at` belongs to the
  // marker that the reader is looking at; none of them is a LF.
  if (at - 1 < base_) return false;
  const int64_t need = at + static_cast<int64_t>(kBatchMarkerLen);
  if (need - next_at_ > static_cast<int64_t>(kMaxCountReach)) return false;
  read_ahead_to(need);
  const int64_t known = next_at_ + static_cast<int64_t>(ahead_.size() - ahead_pos_);
  // The input ends right there: not where a read failed, which is no end.
  if (known == at && src_->at_end() && !src_->failed()) return true;
  if (known < need || byte_at(at - 1) != '\n') return false;
  for (size_t i = 0; i < kBatchMarkerLen; ++i) {
    if (byte_at(at + static_cast<int64_t>(i)) != kBatchMarker[i]) return false;
  }
  return true;
}

bool conf_page::pass_until(int64_t end, batch_sink* out) {
  while (offset() < end) {
    if (input_ended()) return false;
    const size_t stop = static_cast<size_t>(std::min(buf_cnt_, end - base_));
    if (out != nullptr) out->put(buf_ + pos_, stop - pos_);
    pos_ = stop;
  }
  return true;
}

bool conf_page::input_ended() {
  if (!exhausted()) return false;
  // The end test comes before the read, so no empty read is made at the end
  // of a file. After a failed read the input stays ended: asking again
  // could fail forever on a file that never reaches its end.
  if (ended_ || source_done()) return true;
  return !refill();
}

int conf_page::more_follows() {
  if (!exhausted()) return 1;
  return ended_ || source_done() ? 0 : 1;
}

bool conf_page::next_line_in_fill(std::string_view& line) {
  if (exhausted()) return false;
  const char* start = buf_ + pos_;
  const size_t avail = static_cast<size_t>(buf_cnt_) - pos_;
  const char* lf =
      static_cast<const char*>(std::memchr(start, '\n', std::min(avail, kMaxLineLen + 1)));
  if (lf == nullptr) return false;
  const size_t len = static_cast<size_t>(lf - start);
  line = std::string_view(start, len);
  pos_ += len + 1;
  line_start_ = true;
  line_cut_ = false;
  return true;
}

int conf_page::read_line(std::string& line) {
  line.clear();
  return read_rest(line);
}

int conf_page::read_rest(std::string& line) {
  line_cut_ = false;
  for (;;) {
    // The file's last line may lack its LF; it ends with the input.
    if (input_ended()) return 0;
    const char* start = buf_ + pos_;
    const size_t avail = static_cast<size_t>(buf_cnt_) - pos_;
    const size_t room = kMaxLineLen - line.size();
    // One byte past the room is looked at too: a line of exactly
    // kMaxLineLen bytes is whole when a LF follows it, even in the next fill.
    const size_t window = std::min(avail, room + 1);
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', window));
    if (lf != nullptr) {
      const size_t len = static_cast<size_t>(lf - start);
      line.append(start, len);
      pos_ += len + 1;
      line_start_ = true;
      return more_follows();
    }
    if (window > room) {
      // An over-long line: the rest comes back as the next line, which
      // begins in the middle of a line and so can never be a batch line.
      line.append(start, room);
      pos_ += room;
      line_start_ = false;
      line_cut_ = true;
      return 1;
    }
    // The line goes on in the next fill.
    line.append(start, avail);
    pos_ += avail;
  }
}

int conf_page::next_batch(std::string& line, int64_t body_end) {
  return scan(line, nullptr, body_end);
}

int conf_page::copy_batch(std::string& line, batch_sink& out, int64_t body_end) {
  return scan(line, &out, body_end);
}

int conf_page::scan(std::string& line, batch_sink* out, int64_t body_end) {
  // Marker bytes matched at a line start at the end of earlier fills. They
  // are no longer in the buffer, but they equal the marker's first bytes,
  // so the marker itself stands in for them if they turn out to be text.
  size_t held = 0;
  int64_t held_at = 0;  // the offset of the first of them
  // Whether the article's count checks out, asked only when a batch line
  // turns up before the count's end: elsewhere both ways end the article
  // at the same byte.
  enum class count_state { unasked, holds, fails };
  count_state count = body_end >= offset() ? count_state::unasked : count_state::fails;
  // True when the batch line at offset `at` lies in a body that the count
  // frames, and so is article text.
  auto quoted = [&](int64_t at) {
    if (count == count_state::fails || at >= body_end) return false;
    if (count == count_state::unasked) {
      count = batch_line_at(body_end) ? count_state::holds : count_state::fails;
    }
    return count == count_state::holds;
  };
  for (;;) {
    if (count == count_state::holds) {
      // Everything up to the count's end is article text; there the input
      // ends or a batch line begins, right after a LF.
      if (!pass_until(body_end, out)) return 0;
      count = count_state::fails;
      line_start_ = true;
    }
    if (input_ended()) {
      // A marker cut short by the end of the file is article text.
      if (out != nullptr && held > 0) out->put(kBatchMarker, held);
      return 0;
    }
    const size_t n = static_cast<size_t>(buf_cnt_);

    if (line_start_ || held > 0) {
      // The next bytes begin a line, or go on with a marker begun at a line
      // start in an earlier fill: compare them with the rest of the marker.
      if (held == 0) held_at = offset();
      const size_t want = kBatchMarkerLen - held;
      const size_t have = std::min(want, n - pos_);
      if (std::memcmp(buf_ + pos_, kBatchMarker + held, have) == 0) {
        if (have == want && quoted(held_at)) {
          if (out != nullptr && held > 0) out->put(kBatchMarker, held);
          held = 0;
          line_start_ = false;
          continue;
        }
        pos_ += have;
        line_start_ = false;
        if (have == want) {
          line.assign(kBatchMarker, kBatchMarkerLen);
          read_rest(line);
          return 1;
        }
        // The fill ended inside the marker; the next one decides.
        held += have;
        continue;
      }
      if (out != nullptr && held > 0) out->put(kBatchMarker, held);
      held = 0;
      line_start_ = false;
    }

    // From here on pos_ is not at a line start, so a batch line can only
    // begin after a LF.
    const size_t from = pos_;
    // A count that ends in this fill is asked at once, the batch line it
    // ends at included: where it holds, the body up to it is article text
    // and is not searched. (Either way the article ends at the same byte.)
    if (count == count_state::unasked &&
        body_end + static_cast<int64_t>(kBatchMarkerLen) <= base_ + static_cast<int64_t>(n)) {
      count = batch_line_at(body_end) ? count_state::holds : count_state::fails;
      if (count == count_state::holds) continue;
    }
    const char* hit = notes_.next_marker(from, n);
    if (hit != nullptr) {
      const size_t text_end = static_cast<size_t>(hit - buf_) + 1;
      if (quoted(base_ + static_cast<int64_t>(text_end))) continue;
      if (out != nullptr) out->put(buf_ + from, text_end - from);
      pos_ = text_end + kBatchMarkerLen;
      line.assign(kBatchMarker, kBatchMarkerLen);
      read_rest(line);
      return 1;
    }

    // No whole marker in this fill. A line that begins in the fill's last
    // 8 bytes may begin a marker that the next fill completes: its matching
    // bytes are held back instead of written. A LF as the last byte makes
    // the next fill begin a line.
    size_t text_end = n;
    const size_t tail_from = std::max(from, n - std::min(n, kBatchMarkerLen));
    const void* last_lf = memrchr(buf_ + tail_from, '\n', n - tail_from);
    if (last_lf != nullptr) {
      const size_t after = static_cast<size_t>(static_cast<const char*>(last_lf) - buf_) + 1;
      if (std::memcmp(buf_ + after, kBatchMarker, n - after) == 0) {
        text_end = after;
        held = n - after;
        held_at = base_ + static_cast<int64_t>(after);
        line_start_ = held == 0;
      }
    }
    if (out != nullptr && text_end > from) out->put(buf_ + from, text_end - from);
    pos_ = n;
  }
}

}  // namespace veska

// The batch reader: one buffer, refilled from the attached batch file, and
// the scans that find batch lines, copy article text and read lines.
#include "batch.h"

#include <string.h>  // memrchr

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "log.h"
#include "platform/platform.h"

namespace veska {

namespace {

// A LF followed by the marker: a batch line that begins after the first
// byte of a fill.
constexpr char kLineMarker[] = "\n#! rnews ";
constexpr size_t kLineMarkerLen = kBatchMarkerLen + 1;

// The first line marker wholly within [p, end), or nullptr, searching
// from `at` on byte by byte: the tail the vector searches leave.
const char* find_line_marker_from(const char* at, const char* end) {
  const char* const last = end - kLineMarkerLen;  // the last place a marker can start
  for (; at <= last; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(last - at) + 1));
    if (at == nullptr) return nullptr;
    if (std::memcmp(at, kLineMarker, kLineMarkerLen) == 0) return at;
  }
  return nullptr;
}

// The first line marker wholly within [p, end), or nullptr. Article bodies
// are most of a feed, so they are searched a vector of positions at a time
// for a LF followed by '#', the rare pair that begins every marker; only
// there is the whole marker compared.
#if defined(__x86_64__)
const char* find_line_marker_sse2(const char* p, const char* end) {
  if (end - p < static_cast<ptrdiff_t>(kLineMarkerLen)) return nullptr;
  const char* const last = end - kLineMarkerLen;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i hash = _mm_set1_epi8('#');
  const char* at = p;
  for (; at + 15 <= last; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, hash))));
    for (; mask != 0; mask &= mask - 1) {
      const char* c = at + __builtin_ctz(mask);
      if (std::memcmp(c, kLineMarker, kLineMarkerLen) == 0) return c;
    }
  }
  return find_line_marker_from(at, end);
}

// Twice the width where the processor has AVX2, as most in use do.
__attribute__((target("avx2"))) const char* find_line_marker_avx2(const char* p, const char* end) {
  if (end - p < static_cast<ptrdiff_t>(kLineMarkerLen)) return nullptr;
  const char* const last = end - kLineMarkerLen;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i hash = _mm256_set1_epi8('#');
  const char* at = p;
  for (; at + 31 <= last; at += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, hash))));
    for (; mask != 0; mask &= mask - 1) {
      const char* c = at + __builtin_ctz(mask);
      if (std::memcmp(c, kLineMarker, kLineMarkerLen) == 0) return c;
    }
  }
  return find_line_marker_from(at, end);
}

// And twice again with AVX-512, comparing into mask registers.
__attribute__((target("avx512f,avx512bw"))) const char* find_line_marker_avx512(const char* p,
                                                                                const char* end) {
  if (end - p < static_cast<ptrdiff_t>(kLineMarkerLen)) return nullptr;
  const char* const last = end - kLineMarkerLen;
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i hash = _mm512_set1_epi8('#');
  const char* at = p;
  for (; at + 63 <= last; at += 64) {
    const __m512i a = _mm512_loadu_si512(at);
    const __m512i b = _mm512_loadu_si512(at + 1);
    uint64_t mask = _mm512_cmpeq_epi8_mask(a, lf) & _mm512_cmpeq_epi8_mask(b, hash);
    for (; mask != 0; mask &= mask - 1) {
      const char* c = at + __builtin_ctzll(mask);
      if (std::memcmp(c, kLineMarker, kLineMarkerLen) == 0) return c;
    }
  }
  return find_line_marker_avx2(at, end);
}

using marker_search = const char* (*)(const char*, const char*);
const bool have_avx2 = __builtin_cpu_supports("avx2");
const bool have_avx512 = __builtin_cpu_supports("avx512bw");
const marker_search find_line_marker = have_avx512 ? find_line_marker_avx512
                                       : have_avx2 ? find_line_marker_avx2
                                                   : find_line_marker_sse2;
#else
const char* find_line_marker(const char* p, const char* end) {
  if (end - p < static_cast<ptrdiff_t>(kLineMarkerLen)) return nullptr;
  return find_line_marker_from(p, end);
}
#endif

}  // namespace

// Built before every other global, while no handler of failed allocations
// is set, so that its buffer's failure is told by its own message.
[[gnu::init_priority(kInitBuffer)]] conf_page the_conf_page(kFeedReadSize);

conf_page::conf_page(size_t buf_size)
    : buf_size_(buf_size), buf_(new (std::nothrow) char[buf_size]) {
  if (buf_ == nullptr) {
    the_console().print("\n\rUnable to allocate memory for .BAG input buffer...");
    report_failure("cannot allocate the input buffer", error_text(ENOMEM));
    exit_program(-1);
  }
}

conf_page::~conf_page() { delete[] buf_; }

const char* find_line_marker_in(const char* p, const char* end, unsigned bits) {
#if defined(__x86_64__)
  if (bits >= 512 && have_avx512) return find_line_marker_avx512(p, end);
  if (bits >= 256 && have_avx2) return find_line_marker_avx2(p, end);
  return find_line_marker_sse2(p, end);
#else
  (void)bits;
  return find_line_marker(p, end);
#endif
}

// ---- file_source ----------------------------------------------------------------

void file_source::reset(int fd, int64_t size) {
  fd_ = fd;
  size_ = size;
  done_ = 0;
  failed_ = false;
  error_ = 0;
}

ssize_t file_source::read(char* buf, size_t len) {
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

// ---- prefetch_source ------------------------------------------------------------

namespace {

// Buffers a reader and its prefetching source pass between them; the
// reader's own is one more. A few MiB ahead smooth out the articles that
// cost the filtering more than others.
constexpr size_t kPrefetchBlocks = 12;

// Bytes of the first block read of an input.
constexpr size_t kFirstBlock = 65536;

}  // namespace

// Buffers pass between this source and its reader; each frees those it
// holds, and once the thread is stopped this source holds all but the
// reader's one.
prefetch_source::~prefetch_source() {
  stop();
  for (char* b : spare_) delete[] b;
}

bool prefetch_source::start(byte_source& inner, size_t block_size, head_noter noter) {
  stop();
  if (block_size != block_size_) {
    for (char* b : spare_) delete[] b;
    spare_.clear();
    block_size_ = block_size;
  }
  while (spare_.size() < kPrefetchBlocks) {
    char* b = new (std::nothrow) char[block_size];
    if (b == nullptr) return false;
    spare_.push_back(b);
  }
  // Each block in the thread's or the reader's hands may have notes; their
  // room is taken here, so the thread never allocates.
  noter_ = nullptr;
  given_notes_ = nullptr;
  spare_notes_.clear();
  if (noter != nullptr) {
    try {
      notes_pool_.resize(kPrefetchBlocks + 1);
      for (block_notes& n : notes_pool_) {
        n.markers.reserve(block_notes::kMaxMarkers);
        n.heads.reserve(block_notes::kMaxHeads);
        n.lines.reserve(block_notes::kMaxLines);
        n.spans.reserve(block_notes::kMaxSpans);
        spare_notes_.push_back(&n);
      }
      noter_ = noter;
    } catch (const std::bad_alloc&) {
      // Blocks without notes are read just the same.
      spare_notes_.clear();
    }
  }
  inner_ = &inner;
  spin_ = processors_to_run_on() > 1;
  // The thread is only starting: its first block is slept for.
  sleeps_ = 1;
  ended_ = false;
  failed_ = false;
  partial_ = {nullptr, 0, nullptr};
  partial_pos_ = 0;
  quit_ = false;
  try {
    worker_ = std::thread(&prefetch_source::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void prefetch_source::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
  for (const block& b : ready_) spare_.push_back(b.data);
  ready_.clear();
  ready_cnt_.store(0, std::memory_order_relaxed);
  if (partial_.data != nullptr) spare_.push_back(partial_.data);
  partial_ = {nullptr, 0, nullptr};
}

void prefetch_source::take_notes(const char* data, size_t len, block_notes& notes) const {
  notes.markers.clear();
  notes.heads.clear();
  notes.lines.clear();
  notes.spans.clear();
  notes.markers_whole = true;
  const char* const end = data + len;
  for (const char* at = find_line_marker(data, end); at != nullptr;
       at = find_line_marker(at + 1, end)) {
    if (notes.markers.full()) {
      notes.markers_whole = false;
      break;
    }
    notes.markers.push_back(static_cast<uint32_t>(at - data));
  }
  noter_(data, len, notes);
}

void prefetch_source::run() {
  // Signals are the main thread's to handle.
  block_signals_in_thread();
  // The first block is a small one, so that the filtering of the input
  // can begin at once; the reading keeps ahead of it from then on.
  size_t want = std::min(block_size_, kFirstBlock);
  for (;;) {
    char* data;
    block_notes* notes = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] {
        return quit_ || (!spare_.empty() && (noter_ == nullptr || !spare_notes_.empty()));
      });
      if (quit_) return;
      data = spare_.back();
      spare_.pop_back();
      if (noter_ != nullptr) {
        notes = spare_notes_.back();
        spare_notes_.pop_back();
      }
    }
    // The end is known before a read would find it, so none is made.
    const ssize_t got = inner_->at_end() ? (inner_->failed() ? -1 : 0) : inner_->read(data, want);
    want = block_size_;
    if (notes != nullptr && got > 0 && static_cast<uint64_t>(got) <= UINT32_MAX) {
      take_notes(data, static_cast<size_t>(got), *notes);
    } else if (notes != nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      spare_notes_.push_back(notes);
      notes = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back({data, got, notes});
      ready_cnt_.store(ready_.size(), std::memory_order_release);
    }
    cv_.notify_all();
    if (got <= 0) return;
  }
}

// A block comes every hundred microseconds or so while a file is read; a
// thread that sleeps for it can take tens of microseconds to be woken on a
// virtual machine, on every block. So the reader first waits awake, for at
// most 200 microseconds.
//
// Waiting awake pays only while the reading thread runs on another
// processor. With one processor to run on the reader sleeps at once. After
// a wait that ran out (the reading thread did not run meanwhile) it sleeps
// at once for the next 8 waits; after more of them, 16, 32 and so on up to
// 1024, each wait that does not run out taking one of them back.
void prefetch_source::await_block() {
  constexpr auto kAwake = std::chrono::microseconds(200);
  if (!spin_) return;
  if (sleeps_ > 0) {
    --sleeps_;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kAwake;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready_cnt_.load(std::memory_order_acquire) != 0) {
        if (misses_ > 0) --misses_;
        return;
      }
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  sleeps_ = 8 << std::min(misses_, 7);
  ++misses_;
}

prefetch_source::block prefetch_source::take() {
  if (ready_cnt_.load(std::memory_order_acquire) == 0) await_block();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  const block b = ready_.front();
  ready_.pop_front();
  ready_cnt_.store(ready_.size(), std::memory_order_relaxed);
  return b;
}

void prefetch_source::give_back(char* data, block_notes* notes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (data != nullptr) spare_.push_back(data);
    if (notes != nullptr) spare_notes_.push_back(notes);
  }
  cv_.notify_all();
}

ssize_t prefetch_source::fill(char*& buf, size_t len) {
  // The reader is done with the block it had, and with its notes; the
  // thread waits for notes as for buffers, so every one must come back.
  block_notes* const had = given_notes_;
  given_notes_ = nullptr;
  if (len != block_size_ || partial_.data != nullptr || failed_ || ended_) {
    if (had != nullptr) give_back(nullptr, had);
    return read(buf, len);
  }
  const block b = take();
  if (b.got <= 0) {
    give_back(b.data, b.notes);
    if (had != nullptr) give_back(nullptr, had);
    (b.got < 0 ? failed_ : ended_) = true;
    return b.got;
  }
  give_back(buf, had);
  buf = b.data;
  given_notes_ = b.notes;
  return b.got;
}

ssize_t prefetch_source::read(char* buf, size_t len) {
  if (failed_) return -1;
  if (ended_) return 0;
  if (partial_.data == nullptr) {
    partial_ = take();
    partial_pos_ = 0;
    // Bytes read in pieces come without notes.
    if (partial_.notes != nullptr) give_back(nullptr, partial_.notes);
    partial_.notes = nullptr;
    if (partial_.got <= 0) {
      const ssize_t got = partial_.got;
      give_back(partial_.data);
      partial_ = {nullptr, 0, nullptr};
      (got < 0 ? failed_ : ended_) = true;
      return got;
    }
  }
  const size_t n = std::min(len, static_cast<size_t>(partial_.got) - partial_pos_);
  std::memcpy(buf, partial_.data + partial_pos_, n);
  partial_pos_ += n;
  if (partial_pos_ == static_cast<size_t>(partial_.got)) {
    give_back(partial_.data);
    partial_ = {nullptr, 0, nullptr};
  }
  return static_cast<ssize_t>(n);
}

bool prefetch_source::at_end() {
  if (failed_ || ended_) return true;
  if (partial_.data != nullptr) return false;
  if (ready_cnt_.load(std::memory_order_acquire) == 0) await_block();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  const block next = ready_.front();
  if (next.got > 0) return false;
  // The end, or a failure, is all that is left.
  ready_.pop_front();
  ready_cnt_.store(ready_.size(), std::memory_order_relaxed);
  spare_.push_back(next.data);
  (next.got < 0 ? failed_ : ended_) = true;
  return true;
}

// ---- conf_page ---------------------------------------------------------------------

void conf_page::attach(byte_source& src) {
  src_ = &src;
  buf_cnt_ = -1;
  pos_ = 0;
  line_start_ = true;
  ended_ = false;
  notes_ = nullptr;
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

bool conf_page::at_end() { return exhausted() && !read_failed() && src_->at_end(); }

bool conf_page::refill() {
  const ssize_t got = src_->fill(buf_, buf_size_);
  pos_ = 0;
  notes_ = got > 0 ? src_->notes() : nullptr;
  marker_at_ = 0;
  head_at_ = 0;
  if (got <= 0) {
    ended_ = true;
    buf_cnt_ = -1;
    return false;
  }
  buf_cnt_ = got;
  return true;
}

bool conf_page::input_ended() {
  if (!exhausted()) return false;
  // The end test comes before the read, so no empty read is made at the end
  // of a file. After a failed read the input stays ended: asking again
  // could fail forever on a file that never reaches its end.
  if (ended_ || src_->at_end()) return true;
  return !refill();
}

int conf_page::more_follows() {
  if (!exhausted()) return 1;
  return ended_ || src_->at_end() ? 0 : 1;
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
  return true;
}

const block_notes::head* conf_page::noted_head() {
  if (notes_ == nullptr || exhausted()) return nullptr;
  const auto& heads = notes_->heads;
  while (head_at_ < heads.size() && heads[head_at_].start < pos_) ++head_at_;
  if (head_at_ == heads.size() || heads[head_at_].start != pos_) return nullptr;
  return &heads[head_at_];
}

const char* conf_page::next_marker(size_t from) {
  const size_t n = static_cast<size_t>(buf_cnt_);
  if (notes_ == nullptr || !notes_->markers_whole) return find_line_marker(buf_ + from, buf_ + n);
  const auto& markers = notes_->markers;
  while (marker_at_ < markers.size() && markers[marker_at_] < from) ++marker_at_;
  return marker_at_ < markers.size() ? buf_ + markers[marker_at_] : nullptr;
}

int conf_page::read_line(std::string& line) {
  line.clear();
  return read_rest(line);
}

int conf_page::read_rest(std::string& line) {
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
      return 1;
    }
    // The line goes on in the next fill.
    line.append(start, avail);
    pos_ += avail;
  }
}

int conf_page::next_batch(std::string& line) { return scan(line, nullptr); }

int conf_page::copy_batch(std::string& line, batch_sink& out) { return scan(line, &out); }

int conf_page::scan(std::string& line, batch_sink* out) {
  // Marker bytes matched at a line start at the end of earlier fills. They
  // are no longer in the buffer, but they equal the marker's first bytes,
  // so the marker itself stands in for them if they turn out to be text.
  size_t held = 0;
  for (;;) {
    if (input_ended()) {
      // A marker cut short by the end of the file is article text.
      if (out != nullptr && held > 0) out->put(kBatchMarker, held);
      return 0;
    }
    const size_t n = static_cast<size_t>(buf_cnt_);

    if (line_start_ || held > 0) {
      // The next bytes begin a line, or go on with a marker begun at a line
      // start in an earlier fill: compare them with the rest of the marker.
      const size_t want = kBatchMarkerLen - held;
      const size_t have = std::min(want, n - pos_);
      if (std::memcmp(buf_ + pos_, kBatchMarker + held, have) == 0) {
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
    const char* hit = next_marker(from);
    if (hit != nullptr) {
      const size_t text_end = static_cast<size_t>(hit - buf_) + 1;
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
        line_start_ = held == 0;
      }
    }
    if (out != nullptr && text_end > from) out->put(buf_ + from, text_end - from);
    pos_ = n;
  }
}

}  // namespace veska

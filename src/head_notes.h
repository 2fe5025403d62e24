// The head notes: what the read-ahead thread learns of a block of input
// while it is still in the processor's cache (where its batch lines lie, and
// of the heads after them where they end and which lines are Newsgroups
// lines, or their lines classed as the header scan would class them), laid
// out for the reader to take back with the block, and the cursor through
// which the reader and the header scan take them back.
#ifndef VESKA_HEAD_NOTES_H_
#define VESKA_HEAD_NOTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "batch_format.h"

namespace veska {

class line_matcher;  // lists.h: what classes the head lines

// A list whose room is given to it before it is filled, so that filling it
// never allocates; the filler stops at full().
template <typename T>
class noted_list {
 public:
  // Makes the `n` items at `items`, which stay the caller's, its room, and
  // holds none.
  void place(T* items, size_t n) {
    items_ = items;
    cap_ = n;
    size_ = 0;
  }
  void clear() { size_ = 0; }
  bool full() const { return size_ == cap_; }
  size_t room() const { return cap_ - size_; }
  // Adds `v`; the list must not be full.
  void push_back(const T& v) { items_[size_++] = v; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  const T* data() const { return items_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

 private:
  T* items_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// What the read-ahead thread learned of a block of input while it was
// still in the processor's cache, handed to the reader with the block: where
// the batch markers lie, and the article heads that begin after them, whole
// or line by line, each line with the class take_notes gave it. A head's
// notes are taken only where the reader finds itself at the head's start,
// so notes need not know how the file was read before the block.
struct block_notes {
  // A head is noted line by line, or, when take_notes can, whole: where it
  // ends, and the spans of its Newsgroups lines; the header scan classes the
  // lines of a head noted whole itself where it needs them.
  enum class head_kind : uint8_t { lines, whole };
  // The fields of the other kind are 0.
  struct head {
    uint32_t start;  // offset of the head's first byte
    uint32_t body;   // offset of the byte after the head, or 0 when the head runs past the block
    // What take_notes keeps of the head, for looking ahead: a value,
    // and the offset of the line it comes from (0 for none).
    uint32_t keyed_line;
    uint32_t last_line;  // whole: offset of the line that ends the head
    uint64_t key;
    uint16_t first_line;  // line by line: index of its first line in `lines`
    uint16_t line_cnt;    // line by line: its lines noted, each lying whole in the block
    uint16_t first_span;  // whole: index of its first span in `spans`
    uint8_t span_cnt;     // whole: its Newsgroups lines
    head_kind kind;
  };
  struct line {
    uint32_t end;  // offset of the line's LF
    uint32_t cls;  // take_notes' class of the line
  };
  struct span {
    uint32_t start;  // offset of a line's first byte
    uint32_t end;    // offset of its LF
  };
  // The LF of every "\n#! rnews " lying wholly in the block, ascending,
  // but those inside the bodies in `framed`; meaningful only when
  // `markers_whole`.
  noted_list<uint32_t> markers;
  bool markers_whole = false;
  // Bodies framed by their count, which were not searched for batch lines:
  // from the marker of an article (`start`) to the one its count ends at
  // (`end`), both in `markers`. The reader, whose own check of the count
  // holds there, passes such a body whole, and searches it itself if not.
  noted_list<span> framed;
  noted_list<head> heads;  // ascending by start
  noted_list<line> lines;
  noted_list<span> spans;

  // The largest block notes are taken of: their offsets are uint32_t.
  static constexpr size_t kMaxBlockSize = UINT32_MAX;
  // Most markers, heads, lines and spans one block's notes hold, whatever
  // the block's size: past these the notes stop, so their memory stays
  // bounded whatever the input. They are set for the program's blocks, of
  // kFeedReadSize bytes (head_notes.cc holds them to it).
  static constexpr size_t kMaxMarkers = 4096;
  static constexpr size_t kMaxHeads = 4096;
  static constexpr size_t kMaxLines = 16384;
  static constexpr size_t kMaxSpans = 4096;
  // Most Newsgroups lines a head noted whole may have.
  static constexpr size_t kMaxWholeHeadSpans = 8;
};

// A head indexes lines and spans with 16 bits, and counts its spans in 8.
static_assert(block_notes::kMaxLines <= UINT16_MAX && block_notes::kMaxSpans <= UINT16_MAX);
static_assert(block_notes::kMaxWholeHeadSpans <= UINT8_MAX);
// Half a cache line: the header scan walks the heads in order, two to a line.
static_assert(sizeof(block_notes::head) == 32);

// The bytes of room one block's notes take at most.
inline constexpr size_t kNotesRoom = block_notes::kMaxHeads * sizeof(block_notes::head) +
                                     block_notes::kMaxLines * sizeof(block_notes::line) +
                                     block_notes::kMaxSpans * sizeof(block_notes::span) +
                                     block_notes::kMaxMarkers * sizeof(block_notes::span) +
                                     block_notes::kMaxMarkers * sizeof(uint32_t);

// Gives `notes` the kNotesRoom bytes at `room` (aligned for a
// block_notes::head, and the caller's for as long as the notes are used) for
// as much as one block's notes hold.
void place_notes(block_notes& notes, char* room);

// How a fill's notes are taken back: a cursor over the notes that came with
// the block in the reader's buffer. The reader holds one, resets it with
// each fill and asks it where the next batch line is; the header scan asks
// it for the head at the reader's position and takes that head's notes.
class fill_notes {
 public:
  // Over the new fill `data`, with its notes `notes`, or none (nullptr).
  void reset(const block_notes* notes, const char* data) {
    notes_ = notes;
    data_ = data;
    markers_passed_ = 0;
    framed_passed_ = 0;
    heads_passed_ = 0;
  }

  // The LF of the first "\n#! rnews " lying wholly in bytes [from, end) of
  // the fill, or nullptr: from the notes when they hold every one there,
  // found by a search otherwise (`from` inside a body they framed).
  const char* next_marker(size_t from, size_t end);

  // The head noted at offset `pos` of the fill, or nullptr. The heads
  // before `pos` are passed for good.
  const block_notes::head* head_at(size_t pos);

  // The noted head `ahead` heads after the one head_at found, or nullptr:
  // for loading early what its scan will need.
  const block_notes::head* head_ahead(size_t ahead) const {
    if (notes_ == nullptr || heads_passed_ + ahead >= notes_->heads.size()) return nullptr;
    return &notes_->heads[heads_passed_ + ahead];
  }

  // The fill, which the notes' offsets are into.
  const char* data() const { return data_; }

  // The lines of `h`, a head noted line by line, in order; the reader
  // passes each (conf_page::pass_line) as it takes it.
  std::span<const block_notes::line> lines(const block_notes::head& h) const {
    return {notes_->lines.data() + h.first_line, h.line_cnt};
  }

  // The Newsgroups lines of `h`, a head noted whole, in order; text() gives
  // each one without its LF.
  std::span<const block_notes::span> spans(const block_notes::head& h) const {
    return {notes_->spans.data() + h.first_span, h.span_cnt};
  }
  std::string_view text(const block_notes::span& s) const {
    return std::string_view(data_ + s.start, s.end - s.start);
  }
  // The line that ends `h`, a head noted whole, without its LF.
  std::string_view last_line(const block_notes::head& h) const {
    return std::string_view(data_ + h.last_line, h.body - 1 - h.last_line);
  }

 private:
  const block_notes* notes_ = nullptr;  // nullptr: the fill came without notes
  const char* data_ = nullptr;          // the fill
  size_t markers_passed_ = 0;           // notes_->markers before it lie behind the reader
  size_t framed_passed_ = 0;            // notes_->framed before it end behind the reader
  size_t heads_passed_ = 0;             // notes_->heads before it begin behind the reader
};

// Notes the batch lines of the block `data` of `len` bytes and the head
// after each: whole (where it ends, and its Newsgroups lines) when the
// types all end in ':' and the head lies in the block within the limits of
// a head noted whole, and otherwise its lines, as far as they lie whole in
// the block, classed by `types` as the header scan would class them, so
// that it need not. An article whose count checks out in the block (it ends
// at or past the head, where a batch line begins) has its body framed by
// the count, not searched. Runs in the read-ahead thread; reads nothing but
// its arguments, and allocates nothing past the notes' limits (their room
// is taken beforehand).
void take_notes(const line_matcher& types, const char* data, size_t len, block_notes& notes);

// Notes into `lines`, as take_notes notes a head line by line, the lines of
// the head that begins at offset `start` of the `len` bytes at `data`, as
// far as `lines` has room: for the header scan, which needs the lines of a
// head noted whole classed once its article is selected. Reads nothing but
// its arguments, and may run in any thread.
void note_head_lines(const line_matcher& types, const char* data, size_t len, size_t start,
                     noted_list<block_notes::line>& lines);

}  // namespace veska

#endif  // VESKA_HEAD_NOTES_H_

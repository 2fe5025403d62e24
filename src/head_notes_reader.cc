// The reader's side of the head notes: the room they are placed in before
// the read-ahead thread starts, and the cursor the reader takes them back
// with. Nothing here runs in the read-ahead thread.
#include <cstddef>
#include <cstdint>

#include "head_notes.h"
#include "simd.h"

namespace veska {

namespace {

// Gives `list` the room of `n` items at `at`, and moves `at` past it.
template <typename T>
void place_list(noted_list<T>& list, size_t n, char*& at) {
  list.place(reinterpret_cast<T*>(at), n);
  at += n * sizeof(T);
}

}  // namespace

// The lists are laid out widest item first, so each begins aligned for its
// items, and rooms laid end to end stay aligned too.
static_assert(alignof(block_notes::head) >= alignof(block_notes::line) &&
              alignof(block_notes::line) >= alignof(block_notes::span) &&
              alignof(block_notes::span) >= alignof(uint32_t) &&
              kNotesRoom % alignof(block_notes::head) == 0);

void place_notes(block_notes& notes, char* room) {
  place_list(notes.heads, block_notes::kMaxHeads, room);
  place_list(notes.lines, block_notes::kMaxLines, room);
  place_list(notes.spans, block_notes::kMaxSpans, room);
  place_list(notes.framed, block_notes::kMaxMarkers, room);
  place_list(notes.markers, block_notes::kMaxMarkers, room);
}

const char* fill_notes::next_marker(size_t from, size_t end) {
  if (notes_ == nullptr || !notes_->markers_whole)
    return find_line_marker(data_ + from, data_ + end);
  const auto& framed = notes_->framed;
  while (framed_passed_ < framed.size() && framed[framed_passed_].end <= from) ++framed_passed_;
  if (framed_passed_ < framed.size() && framed[framed_passed_].start < from)
    return find_line_marker(data_ + from, data_ + end);
  const auto& markers = notes_->markers;
  while (markers_passed_ < markers.size() && markers[markers_passed_] < from) ++markers_passed_;
  return markers_passed_ < markers.size() ? data_ + markers[markers_passed_] : nullptr;
}

const block_notes::head* fill_notes::head_at(size_t pos) {
  if (notes_ == nullptr) return nullptr;
  const auto& heads = notes_->heads;
  while (heads_passed_ < heads.size() && heads[heads_passed_].start < pos) ++heads_passed_;
  if (heads_passed_ == heads.size() || heads[heads_passed_].start != pos) return nullptr;
  return &heads[heads_passed_];
}

}  // namespace veska

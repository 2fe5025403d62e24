// The byte count of a batch line, as the article loop reads and rewrites
// it and as the reader and the head notes frame an article by it: the
// number after the line's last blank, and where the article ends by it.
#ifndef VESKA_BATCH_COUNT_H_
#define VESKA_BATCH_COUNT_H_

#include <cstdint>
#include <string_view>

namespace veska {

// The count of a batch line: the number after its last blank once trailing
// blanks are gone, with an optional sign, wrapping in 32 bits; 0 without digits.
int32_t parse_byte_count(std::string_view batch_line);

// The count of a batch line taken in pieces, as parse_byte_count reads it
// from the whole line: only the last run of non-blanks after a blank counts,
// so nothing before it need be kept.
class count_reader {
 public:
  // Takes the next piece of the line.
  void add(std::string_view piece);
  int32_t value() const { return static_cast<int32_t>(negative_ ? 0u - value_ : value_); }

 private:
  void start_run();
  enum class phase { space, digits, done };
  bool after_blank_ = false;   // the last byte taken was a blank
  phase phase_ = phase::done;  // where the run after the last blank stands
  bool negative_ = false;      // the run's sign was a minus
  uint32_t value_ = 0;         // its digits so far, wrapping
};

// Where an article ends by its count `byte_cnt`, counted from `body_start`,
// the first byte after its batch line: an offset of the same kind, or -1
// for a negative count, which frames nothing.
inline int64_t count_end(int64_t body_start, int32_t byte_cnt) {
  return byte_cnt >= 0 ? body_start + byte_cnt : -1;
}

}  // namespace veska

#endif  // VESKA_BATCH_COUNT_H_

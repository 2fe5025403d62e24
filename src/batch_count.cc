// The byte count of a batch line.
#include "batch_count.h"

#include <cstddef>

namespace veska {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t parse_byte_count(std::string_view batch_line) {
  // The usual line ends in a blank and at most nine digits, which is all
  // the rule takes of it, and which cannot wrap.
  size_t digits = 0;
  while (digits < 10 && digits < batch_line.size() &&
         static_cast<unsigned char>(batch_line[batch_line.size() - 1 - digits] - '0') <= 9) {
    ++digits;
  }
  if (digits > 0 && digits < 10 && digits < batch_line.size() &&
      batch_line[batch_line.size() - 1 - digits] == ' ') {
    int32_t value = 0;
    for (size_t i = batch_line.size() - digits; i < batch_line.size(); ++i) {
      value = value * 10 + (batch_line[i] - '0');
    }
    return value;
  }
  count_reader count;
  count.add(batch_line);
  return count.value();
}

void count_reader::start_run() {
  phase_ = phase::space;
  negative_ = false;
  value_ = 0;
}

void count_reader::add(std::string_view piece) {
  if (piece.empty()) return;
  // Trailing blanks are passed over; a non-blank after them, in a later
  // piece, begins the run that counts.
  size_t end = piece.size();
  while (end > 0 && piece[end - 1] == ' ') --end;
  if (end > 0) {
    // The run counts from the blank before it on: white space, one sign,
    // then digits. A run the piece begins goes on with the one before,
    // unless a blank ended the piece before.
    const size_t blank = piece.rfind(' ', end - 1);
    size_t i = 0;
    if (blank != std::string_view::npos) {
      i = blank + 1;
      start_run();
    } else if (after_blank_) {
      start_run();
    }
    for (; i < end && phase_ != phase::done; ++i) {
      const char c = piece[i];
      if (phase_ == phase::space) {
        if (is_space(c)) continue;
        phase_ = phase::digits;
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          continue;
        }
      }
      if (c < '0' || c > '9') {
        phase_ = phase::done;
      } else {
        value_ = value_ * 10u + static_cast<uint32_t>(c - '0');
      }
    }
  }
  after_blank_ = end < piece.size();
}

}  // namespace veska

// Splitting the bytes typed on a terminal into keys.
#include "keys.h"

#include <cstddef>

namespace veska {

namespace {

// Parameter and intermediate bytes of a sequence, and the bytes that end it.
bool sequence_middle(unsigned char b) { return b >= 0x20 && b <= 0x3f; }
bool sequence_final(unsigned char b) { return b >= 0x40 && b <= 0x7e; }
// No terminal sends a longer sequence; a longer run of parameter bytes is
// ended there, so that the bytes kept unsplit stay few.
constexpr size_t kMaxSequence = 64;

// The bytes of a UTF-8 character that `lead` starts (2 to 4), or 0 when
// `lead` starts none.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Whether `b` may stand second after `lead`: a continuation byte, narrowed
// where the character would be overlong, a surrogate or past U+10FFFF.
bool utf8_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xe0:
      return b >= 0xa0 && b <= 0xbf;
    case 0xed:
      return b >= 0x80 && b <= 0x9f;
    case 0xf0:
      return b >= 0x90 && b <= 0xbf;
    case 0xf4:
      return b >= 0x80 && b <= 0x8f;
    default:
      return b >= 0x80 && b <= 0xbf;
  }
}

}  // namespace

void key_splitter::add(std::string_view bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  split(false);
}

void key_splitter::settle() { split(true); }

int key_splitter::next() {
  if (!has_key()) return -1;
  const int key = keys_[head_++];
  if (head_ == keys_.size()) {
    keys_.clear();
    head_ = 0;
  }
  return key;
}

void key_splitter::clear() {
  pending_.clear();
  keys_.clear();
  head_ = 0;
}

// Splits the pending bytes into keys. Unless `settled`, a key that the
// bytes leave unfinished stays pending.
void key_splitter::split(bool settled) {
  const size_t n = pending_.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(pending_[i]); };
  size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b == kEscKey) {
      if (i + 1 == n) {
        if (!settled) break;
        keys_.push_back(kEscKey);
        i = n;
      } else if (at(i + 1) == '[') {
        size_t j = i + 2;
        while (j < n && sequence_middle(at(j)) && j - i < kMaxSequence) ++j;
        if (j == n && !settled) break;
        // A byte that cannot go on the sequence ends it short and starts
        // the next key; either way the sequence is one key, never ESC.
        keys_.push_back(kSequenceKey);
        i = j < n && sequence_final(at(j)) ? j + 1 : j;
      } else if (at(i + 1) == 'O') {
        if (i + 2 == n && !settled) break;
        keys_.push_back(kSequenceKey);
        i = i + 2 < n && (sequence_middle(at(i + 2)) || sequence_final(at(i + 2))) ? i + 3 : i + 2;
      } else {
        keys_.push_back(kEscKey);
        ++i;
      }
      continue;
    }
    const size_t len = utf8_length(b);
    if (len == 0) {
      keys_.push_back(b);
      ++i;
      continue;
    }
    size_t have = 1;  // the bytes of the character that are here and fit
    while (have < len && i + have < n &&
           (have == 1 ? utf8_second(b, at(i + 1)) : (at(i + have) & 0xc0) == 0x80)) {
      ++have;
    }
    if (have < len && i + have == n && !settled) break;
    if (have < len) {
      // Malformed or cut short: the lead byte alone is a key, and what
      // follows it is split afresh.
      keys_.push_back(b);
      ++i;
      continue;
    }
    int code = b & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) code = (code << 6) | (at(i + k) & 0x3f);
    keys_.push_back(code);
    i += len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace veska

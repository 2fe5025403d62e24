// Keys from the bytes a terminal sends: an escape sequence or a UTF-8
// character is one key, so that only ESC itself ends a run.
#ifndef VESKA_KEYS_H_
#define VESKA_KEYS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "key_codes.h"

namespace veska {

// Splits the bytes typed on a terminal into keys. An escape sequence (ESC
// '[', parameter and intermediate bytes and a final byte, or ESC 'O' and one
// byte) is one key, kSequenceKey. ESC followed by anything else, or by
// nothing yet, is the ESC key, and what follows it is the next key. A UTF-8
// character is one key, its code point; any other byte, a stray or
// malformed UTF-8 byte included, is one key, its own value.
class key_splitter {
 public:
  // Takes bytes read from the terminal. A key they leave unfinished (an
  // escape sequence or a character cut short) waits for the next bytes.
  void add(std::string_view bytes);
  // Nothing more is waiting: a key left unfinished ends as it stands, so
  // that an ESC read last is the ESC key, and a cut-short sequence is one
  // key and a cut-short character is its bytes.
  void settle();
  // True when a whole key is kept.
  bool has_key() const { return head_ < keys_.size(); }
  // True when bytes of an unfinished key are kept.
  bool has_unfinished() const { return !pending_.empty(); }
  // Hands out the first kept key; -1 when none is.
  int next();
  // Drops every kept key and unfinished byte.
  void clear();

 private:
  void split(bool settled);
  std::vector<char> pending_;  // bytes not yet split into keys (a vector: constant-initialized)
  std::vector<int> keys_;      // whole keys, handed out from head_
  size_t head_ = 0;            // the next key to hand out
};

}  // namespace veska

#endif  // VESKA_KEYS_H_

// The codes of the keys the program tells apart, which the keyboard hands
// out and the key splitter makes of a terminal's bytes.
#ifndef VESKA_KEY_CODES_H_
#define VESKA_KEY_CODES_H_

namespace veska {

inline constexpr int kEscKey = 27;
// The code of a function or arrow key: the escape sequence it sends is
// one key, never ESC.
inline constexpr int kSequenceKey = 0;

}  // namespace veska

#endif  // VESKA_KEY_CODES_H_

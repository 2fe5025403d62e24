// printf-style formatting into a std::string.
#include "format.h"

#include <cstdarg>
#include <cstdio>

namespace veska {

// One pass measures, a second writes, each using up its own va_list; a failed measurement gives an
// empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    // Makes room for vsnprintf's terminator, trimmed off below: 5 characters need 6 bytes.
    s.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), fmt, ap2);
    s.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return s;
}

}  // namespace veska

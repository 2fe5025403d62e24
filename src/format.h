// printf-style formatting into a std::string, for log lines with values.
#ifndef VESKA_FORMAT_H_
#define VESKA_FORMAT_H_

#include <string>

namespace veska {

// Formats like printf into a std::string, never truncating.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace veska

#endif  // VESKA_FORMAT_H_

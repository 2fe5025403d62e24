// The run driver: the command line and start-up report, the walk over the
// input batch files, and the completion with its tallies and sound cues.
#ifndef VESKA_DRIVER_H_
#define VESKA_DRIVER_H_

#include <string>
#include <string_view>

#include "settings.h"

namespace veska {

// The ways a run ends.
enum exit_code : int {
  kExitUsageOrEsc = 0,  // usage text shown, or ESC pressed with /C
  kExitNormal = 1,      // every batch file handled
  kExitFatal = -1,      // seen by the caller as 255
};

inline constexpr char kVersion[] = "2.0";
inline constexpr char kBuildDate[] = "Jun 15 1994";
inline constexpr size_t kPathBufSize = 80;  // a full path and its terminator

// Sets the five settings from the arguments (the program's name first):
// with three path arguments or more, sounds on and the rest off, then each
// argument from the fourth on compared whole, ignoring case, with the options.
// With fewer, everything is off.
run_settings parse_options(int argc, const char* const* argv);

// The full path of a path argument into `out`; false when it cannot be
// formed or needs more than kPathBufSize bytes with its terminator.
bool resolve_arg(std::string_view arg, std::string& out);

// Prints the usage text in its colours.
void show_usage();

// Plays the two-tone chirp when `settings` has sounds on.
void chirp(const run_settings& settings);

// Ends the run for want of memory, from whichever thread found none: logs
// "ERROR: Out of memory, cannot continue.  Program terminated." (prints it
// while the log is not open), tells "veska: cannot continue: out of
// memory" on standard error, and ends the process at once with exit code
// -1, the pending temporary file removed. Allocates nothing. The program
// makes it the handler of every allocation that fails (main.cc).
[[noreturn]] void out_of_memory();

// Runs the whole program and returns the exit code of a run that ends
// normally or with the usage text; the other ends exit from where they happen.
int veska_main(int argc, const char* const* argv);

}  // namespace veska

#endif  // VESKA_DRIVER_H_

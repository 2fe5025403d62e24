#include <new>

#include "batch.h"
#include "driver.h"

namespace {

// From the start, before the globals that allocate are built, every
// allocation that fails ends the run the same way. Only the batch reader's
// buffer comes first, with its own message (batch.cc).
struct no_memory_ends_the_run {
  no_memory_ends_the_run() { std::set_new_handler(veska::out_of_memory); }
};
[[gnu::init_priority(veska::kInitAfterBuffer)]] no_memory_ends_the_run at_start;

}  // namespace

int main(int argc, char** argv) { return veska::veska_main(argc, argv); }

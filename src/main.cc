#include <new>

#include "driver.h"

int main(int argc, char** argv) {
  // From the start, every allocation that fails ends the run the same way.
  // Only the reader's buffer, had without it, has its own message.
  std::set_new_handler(veska::out_of_memory);
  return veska::veska_main(argc, argv);
}

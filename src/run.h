// One run of the program: what the driver makes at the start and hands
// down to the walk and the article loop. Nothing of it is global, so the
// code that may touch a part of the run is the code handed that part.
#ifndef VESKA_RUN_H_
#define VESKA_RUN_H_

#include <cstddef>
#include <cstdint>

#include "batch.h"
#include "lists.h"
#include "report.h"
#include "settings.h"

namespace veska {

// Articles matched in the current batch file and in the whole run: every
// Newsgroups line that matches counts, even one a later line overrules.
struct tallies {
  int64_t msg_cnt = 0;
  int64_t total_msg_cnt = 0;
};

struct run {
  // The reader reads in blocks of `read_size` bytes. Its buffer is
  // allocated first, and a failure to get it ends the program with its
  // own message.
  explicit run(size_t read_size = kFeedReadSize) : reader(read_size) {}
  run(const run&) = delete;
  run& operator=(const run&) = delete;

  conf_page reader;  // reads the current input batch file
  run_settings settings;
  wanted_list wanted;  // the wanted conferences, and their tallies
  header_types types;  // the header types of VSK-INCL.TXT
  tallies tally;
};

// Moves the run's total and the wanted entries' counts by what a file's
// report credited.
inline void take_tallies(run& r, const file_report& report) {
  for (const file_report::credit_count& c : report.credits()) {
    r.wanted.we_want[c.entry]->count += c.articles;
  }
  r.tally.total_msg_cnt += report.msg_cnt();
}

}  // namespace veska

#endif  // VESKA_RUN_H_

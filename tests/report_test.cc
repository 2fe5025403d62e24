#include "report.h"

#include <gtest/gtest.h>

#include <map>

namespace veska {
namespace {

// However the matches of a file's articles fall among the wanted entries,
// the credits add up to each entry's count, and hold room for the entries
// matched rather than for every article.
TEST(ReportTest, CreditsAddUpPerEntryInBoundedRoom) {
  struct credit_case {
    const char* what;
    int entries;   // entries matched, in turn
    int articles;  // articles matched
  };
  for (const credit_case& c : {credit_case{"one entry", 1, 100000},
                               credit_case{"a few in turn", 7, 100000},
                               credit_case{"many in turn", 5000, 100000},
                               credit_case{"each once", 100000, 100000}}) {
    SCOPED_TRACE(c.what);
    file_report report;
    std::map<int, int64_t> want;
    for (int i = 0; i < c.articles; ++i) {
      const int entry = (i * 7919) % c.entries;
      report.credit(entry);
      ++want[entry];
    }
    std::map<int, int64_t> got;
    for (const file_report::credit_count& k : report.credits()) got[k.entry] += k.articles;
    EXPECT_EQ(want, got);
    EXPECT_EQ(c.articles, report.msg_cnt());
    EXPECT_LE(report.credits().size(), 2 * want.size() + 4096);
  }
}

}  // namespace
}  // namespace veska

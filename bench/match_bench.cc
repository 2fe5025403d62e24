// Times the classification of head lines: whether a line is included by
// the header types and whether it holds "Newsgroups:", in nanoseconds per
// line, for each way of answering:
//   plain       header_included and find_nocase(line, "Newsgroups:")
//   at colons   line_matcher as the program builds it
//   automaton   line_matcher with every type in its Aho-Corasick automaton
//   hs line     Hyperscan, one caseless literal set, one hs_scan per line
//   hs head     Hyperscan, one hs_scan per article head (its lines joined
//               by LFs), matches handed to their lines by offset
// Each way must agree with plain on every line, or the program says so and
// fails.
//
// With --wanted, it also times the match of the Newsgroups names of every
// article head against each wanted list given, as the article loop makes
// it (first_wanted, and the count of the entry found), in nanoseconds per
// name: the first pass over the names, when each new name walks the index,
// and the best pass after it, when the answers are known; and the time the
// list took to load.
//
// usage: match_bench [--wanted LIST_FILE]... BATCH_FILE...
//        (bench/match.sh builds and runs it)
#include <hs/hs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lists.h"
#include "log.h"
#include "settings.h"

namespace {

using veska::line_class;

// The header lines of every article head, continuation lines left out as
// the header scan leaves them out of classification.
struct head {
  std::vector<std::string> lines;
};

std::vector<head> read_heads(const std::vector<std::string>& paths) {
  std::vector<head> heads;
  for (const std::string& path : paths) {
    std::ifstream f(path, std::ios::binary);
    std::string line;
    bool in_head = false;
    while (std::getline(f, line)) {
      if (line.rfind("#! rnews ", 0) == 0) {
        heads.emplace_back();
        in_head = true;
      } else if (in_head) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
        if (line.find(':') == std::string::npos) {
          in_head = false;
        } else {
          heads.back().lines.push_back(line);
        }
      }
    }
  }
  return heads;
}

// A caseless literal set over the types (ids 0..n-1) and "Newsgroups:"
// (id n); empty types cannot be compiled and are answered apart.
class hs_matcher {
 public:
  hs_matcher(const std::vector<std::string>& types, bool single) : n_(types.size()) {
    std::vector<const char*> exprs;
    std::vector<size_t> lens;
    std::vector<unsigned> flags, ids;
    const std::string ng = "Newsgroups:";
    for (size_t i = 0; i <= types.size(); ++i) {
      const std::string& t = i < types.size() ? types[i] : ng;
      if (t.empty()) {
        nonempty_ = true;
        continue;
      }
      exprs.push_back(t.data());
      lens.push_back(t.size());
      flags.push_back(HS_FLAG_CASELESS | (single ? HS_FLAG_SINGLEMATCH : 0));
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                             static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &db_,
                             &err) != HS_SUCCESS) {
      std::fprintf(stderr, "hs_compile_lit_multi: %s\n", err->message);
      std::exit(2);
    }
    if (hs_alloc_scratch(db_, &scratch_) != HS_SUCCESS) std::exit(2);
  }
  ~hs_matcher() {
    hs_free_scratch(scratch_);
    hs_free_database(db_);
  }

  line_class line(const std::string& s) const {
    struct ctx {
      size_t n;
      unsigned seen;
    } c{n_, n_ == 0 || (nonempty_ && !s.empty()) ? 1u : 0u};
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned,
                       void* p) -> int {
      auto* x = static_cast<ctx*>(p);
      x->seen |= id == x->n ? 2u : 1u;
      return x->seen == 3 ? 1 : 0;
    };
    hs_scan(db_, s.data(), static_cast<unsigned>(s.size()), 0, scratch_, on_match, &c);
    return {(c.seen & 1) != 0, (c.seen & 2) != 0};
  }

  // One scan of the head's lines joined by LFs; no type holds an LF, so
  // no match spans two lines.
  void block(const head& h, std::string& joined, std::vector<size_t>& ends,
             std::vector<unsigned>& seen) const {
    joined.clear();
    ends.clear();
    for (const std::string& s : h.lines) {
      joined += s;
      ends.push_back(joined.size());
      joined += '\n';
    }
    seen.assign(h.lines.size(), 0);
    for (size_t i = 0; i < h.lines.size(); ++i) {
      if (n_ == 0 || (nonempty_ && !h.lines[i].empty())) seen[i] = 1;
    }
    struct ctx {
      size_t n;
      const std::vector<size_t>* ends;
      std::vector<unsigned>* seen;
    } c{n_, &ends, &seen};
    auto on_match = [](unsigned id, unsigned long long, unsigned long long to, unsigned,
                       void* p) -> int {
      auto* x = static_cast<ctx*>(p);
      // The line whose end is the first at or after the match's end.
      const auto at = std::lower_bound(x->ends->begin(), x->ends->end(), to) - x->ends->begin();
      (*x->seen)[static_cast<size_t>(at)] |= id == x->n ? 2u : 1u;
      return 0;
    };
    hs_scan(db_, joined.data(), static_cast<unsigned>(joined.size()), 0, scratch_, on_match, &c);
  }

 private:
  size_t n_;
  bool nonempty_ = false;
  hs_database_t* db_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

// Times `pass(first, last)` over the heads in slices of 100 heads, each
// slice the best of 15 runs, so that a run the machine interrupts does not
// count; answers the sum in ns per line.
template <typename Pass>
double best_ns_per_line(const std::vector<head>& heads, size_t lines, Pass pass, unsigned& sum) {
  double total = 0;
  for (size_t first = 0; first < heads.size(); first += 100) {
    const size_t last = std::min(heads.size(), first + 100);
    double best = 1e30;
    for (int run = 0; run < 15; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      sum += pass(first, last);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    total += best;
  }
  return total / static_cast<double>(lines);
}

unsigned bits(line_class c) { return (c.included ? 1u : 0u) | (c.newsgroups ? 2u : 0u); }

int run_list(const char* label, const std::vector<std::string>& types,
             const std::vector<head>& heads) {
  veska::header_types listed;
  for (const std::string& t : types) listed.ht[listed.ht_cnt++] = t;
  veska::line_matcher colons, automaton;
  colons.build(types.data(), static_cast<int>(types.size()), true);
  automaton.build(types.data(), static_cast<int>(types.size()), false);
  const hs_matcher hs_line(types, true), hs_head(types, false);

  // The answers of the plain searches, which every other way must give.
  std::vector<unsigned> expected;
  size_t lines = 0;
  for (const head& h : heads) {
    for (const std::string& s : h.lines) {
      expected.push_back((listed.header_included(s) != 0 ? 1u : 0u) |
                         (veska::find_nocase(s, "Newsgroups:") != 0 ? 2u : 0u));
    }
    lines += h.lines.size();
  }

  int wrong = 0;
  auto check = [&](const char* way, const std::vector<unsigned>& got) {
    if (got != expected) {
      std::fprintf(stderr, "%s: %s disagrees with the plain searches\n", label, way);
      ++wrong;
    }
  };
  auto per_line = [&](const std::function<unsigned(const std::string&)>& f) {
    std::vector<unsigned> got;
    for (const head& h : heads) {
      for (const std::string& s : h.lines) got.push_back(f(s));
    }
    return got;
  };
  auto plain = [&listed](const std::string& s) {
    return (listed.header_included(s) != 0 ? 1u : 0u) |
           (veska::find_nocase(s, "Newsgroups:") != 0 ? 2u : 0u);
  };
  auto at_colons = [&](const std::string& s) { return bits(colons.classify(s)); };
  auto by_automaton = [&](const std::string& s) { return bits(automaton.classify(s)); };
  auto by_hs_line = [&](const std::string& s) { return bits(hs_line.line(s)); };
  check("at colons", per_line(at_colons));
  check("automaton", per_line(by_automaton));
  check("hs line", per_line(by_hs_line));
  std::string joined;
  std::vector<size_t> ends;
  std::vector<unsigned> seen, got;
  for (const head& h : heads) {
    hs_head.block(h, joined, ends, seen);
    got.insert(got.end(), seen.begin(), seen.end());
  }
  check("hs head", got);

  unsigned sum = 0;
  auto timed = [&](auto f) {
    return best_ns_per_line(
        heads, lines,
        [&](size_t first, size_t last) {
          unsigned s = 0;
          for (size_t i = first; i < last; ++i) {
            for (const std::string& line : heads[i].lines) s += f(line);
          }
          return s;
        },
        sum);
  };
  const double t_plain = timed(plain);
  const double t_colons = timed(at_colons);
  const double t_automaton = timed(by_automaton);
  const double t_hs_line = timed(by_hs_line);
  const double t_hs_head = best_ns_per_line(
      heads, lines,
      [&](size_t first, size_t last) {
        unsigned s = 0;
        for (size_t i = first; i < last; ++i) {
          hs_head.block(heads[i], joined, ends, seen);
          s += seen.empty() ? 0 : seen.back();
        }
        return s;
      },
      sum);
  std::printf("%-26s %7.1f %10.1f %10.1f %8.1f %8.1f   (%zu lines, checksum %u)\n", label, t_plain,
              t_colons, t_automaton, t_hs_line, t_hs_head, lines, sum & 0xff);
  return wrong;
}

// The names of the Newsgroups lines of the heads, in order, as the header
// scan cuts them.
std::vector<std::string> newsgroup_names(const std::vector<head>& heads) {
  std::vector<std::string> names;
  for (const head& h : heads) {
    for (const std::string& s : h.lines) {
      if (veska::find_nocase(s, veska::kNewsgroupsName) != 1) continue;
      veska::cut_newsgroups(s, [&names](std::string_view name) {
        names.emplace_back(name);
        return true;
      });
    }
  }
  return names;
}

void run_wanted(const std::string& path, const std::vector<std::string>& names) {
  auto wanted = std::make_unique<veska::wanted_list>();
  wanted->alloc_we_want();
  const auto t0 = std::chrono::steady_clock::now();
  if (wanted->load_we_want(path) != 1) {
    std::fprintf(stderr, "match_bench: cannot load %s\n", path.c_str());
    std::exit(2);
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<uint64_t> hashes;
  for (const std::string& n : names) hashes.push_back(veska::wanted_hash(n));
  auto pass = [&] {
    unsigned selected = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const int w = wanted->first_wanted(names[i], hashes[i]);
      if (w < 0) continue;
      ++wanted->we_want[w]->count;
      ++selected;
    }
    return selected;
  };
  const auto t2 = std::chrono::steady_clock::now();
  const unsigned selected = pass();
  const auto t3 = std::chrono::steady_clock::now();
  double best = 1e30;
  for (int run = 0; run < 15; ++run) {
    const auto a = std::chrono::steady_clock::now();
    if (pass() != selected) std::exit(3);
    const auto b = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(b - a).count());
  }
  const double n = static_cast<double>(names.size());
  std::printf("%-26s %9d %10.1f %10.1f %10.1f   (%zu names, %u matched)\n",
              path.substr(path.rfind('/') + 1).c_str(), wanted->we_want_cnt,
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::nano>(t3 - t2).count() / n, best / n, names.size(),
              selected);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lists, batches;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--wanted" && i + 1 < argc) {
      lists.emplace_back(argv[++i]);
    } else {
      batches.emplace_back(argv[i]);
    }
  }
  if (batches.empty()) {
    std::fprintf(stderr, "usage: match_bench [--wanted LIST_FILE]... BATCH_FILE...\n");
    return 2;
  }
  const std::vector<head> heads = read_heads(batches);
  size_t lines = 0, bytes = 0;
  for (const head& h : heads) {
    for (const std::string& s : h.lines) bytes += s.size();
    lines += h.lines.size();
  }
  if (lines == 0) {
    std::fprintf(stderr, "match_bench: no head lines in the input\n");
    return 2;
  }
  std::printf("%zu heads, %zu header lines, %.1f bytes a line on average\n", heads.size(), lines,
              static_cast<double>(bytes) / static_cast<double>(lines));

  const std::vector<std::string> eight = {
      "From:", "Newsgroups:", "Subject:", "Date:", "Message-ID:", "References:", "Lines:", "Path:"};
  std::vector<std::string> thirty_two = eight;
  for (const char* t : {"Organization:",
                        "Reply-To:",
                        "Followup-To:",
                        "Sender:",
                        "Approved:",
                        "Expires:",
                        "Keywords:",
                        "Summary:",
                        "Distribution:",
                        "Xref:",
                        "X-Newsreader:",
                        "Injection-Info:",
                        "MIME-Version:",
                        "Content-Type:",
                        "Content-Transfer-Encoding:",
                        "User-Agent:",
                        "X-Complaints-To:",
                        "NNTP-Posting-Host:",
                        "NNTP-Posting-Date:",
                        "Cancel-Lock:",
                        "Injection-Date:",
                        "Supersedes:",
                        "Control:",
                        "X-Trace:"}) {
    thirty_two.push_back(t);
  }
  // The same names without their colons: every type goes through the
  // automaton and matches values too.
  std::vector<std::string> loose = eight;
  for (std::string& t : loose) t.pop_back();

  std::printf("ns per line                %7s %10s %10s %8s %8s\n", "plain", "at colons",
              "automaton", "hs line", "hs head");
  int wrong = 0;
  wrong += run_list("no types", {}, heads);
  wrong += run_list("8 types", eight, heads);
  wrong += run_list("32 types", thirty_two, heads);
  wrong += run_list("8 types without colons", loose, heads);
  if (wrong != 0 || lists.empty()) return wrong == 0 ? 0 : 1;

  // The lists are loaded as the program loads them, which logs; the log
  // goes to a directory of its own.
  for (std::string& path : lists) {
    char* full = realpath(path.c_str(), nullptr);
    if (full == nullptr) {
      std::fprintf(stderr, "match_bench: no list %s\n", path.c_str());
      return 2;
    }
    path = full;
    std::free(full);
  }
  char dir[] = "/tmp/match_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 2;
  static const veska::run_settings settings;
  if (veska::open_log(settings) != 1) return 2;
  const std::vector<std::string> names = newsgroup_names(heads);
  std::printf("\n%-26s %9s %10s %10s %10s\n", "wanted list", "entries", "load ms", "1st ns/nm",
              "ns/name");
  for (const std::string& path : lists) run_wanted(path, names);
  return 0;
}

// The filter of one batch file under the fuzzer: the input becomes a batch
// file, a wanted list and a VSK-INCL.TXT, which go through the list
// loaders and the article loop as a run would take them. What the loop
// writes, and the tallies it moves, must be exactly what a plain model of
// the filtering rules gives: each selected article whole, framed by its
// count where the count checks out and by the next batch line otherwise,
// its head filtered and its count rewritten by the bytes of the head lines
// left out, nothing of an article not selected, and tallies that add up.
#include <unistd.h>

#include <string>
#include <vector>

#include "batch.h"
#include "fuzz_common.h"
#include "lists.h"
#include "log.h"
#include "read_ahead.h"
#include "run.h"
#include "select.h"

namespace veska::fuzz {
namespace {

constexpr size_t kBufSizes[] = {1, 2, 7, 9, 10, 16, 33, 64, 256, kBagBufSize};
constexpr size_t kMaxNames = 64;  // names taken from one Newsgroups line

struct model_run {
  std::string out;
  std::vector<int64_t> counts;  // per wanted entry
  int64_t total = 0;
};

bool has(std::string_view text, std::string_view pattern) {
  return model_find_nocase(text, pattern) != 0;
}

// The count of a batch line: the number after the last blank once
// trailing blanks are gone, white space and one sign allowed before the
// digits, wrapping in 32 bits.
int32_t model_count(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  size_t i = line.rfind(' ');
  if (i == std::string_view::npos) return 0;
  while (i < line.size() && std::string_view(" \t\n\v\f\r").find(line[i]) != std::string_view::npos)
    ++i;
  bool minus = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) minus = line[i++] == '-';
  uint32_t n = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + (line[i] - '0');
  return static_cast<int32_t>(minus ? 0u - n : n);
}

model_run model_filter(std::string_view text, const std::vector<std::string>& wanted,
                       const std::vector<std::string>& types) {
  model_run run;
  run.counts.assign(wanted.size(), 0);
  const std::vector<size_t> starts = model_batch_starts(text);
  auto next_start = [&](size_t from) {
    for (size_t s : starts) {
      if (s >= from) return s;
    }
    return text.size();
  };
  size_t pos = 0;
  auto read_line = [&]() {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(pos, e - pos);
    pos = std::min(e + 1, text.size());
    return line;
  };
  bool selected = false;
  // The last Newsgroups line of an article decides; an earlier match
  // keeps its tallies.
  auto match = [&](std::string_view line) {
    selected = false;
    std::string_view list = line.size() > 12 ? line.substr(12) : std::string_view();
    std::vector<std::string_view> names = split(list, ',', SIZE_MAX);
    if (names.size() > kMaxNames) names.resize(kMaxNames);
    for (std::string_view name : names) {
      for (size_t w = 0; w < wanted.size(); ++w) {
        if (!has(wanted[w], name)) continue;
        selected = true;
        ++run.counts[w];
        ++run.total;
        return;
      }
    }
  };

  pos = next_start(0);
  if (pos == text.size()) return run;
  for (;;) {
    const std::string_view batch_line = read_line();
    if (pos == text.size()) break;  // nothing follows the batch line
    const size_t body_start = pos;
    selected = false;
    uint32_t left_out = 0;
    std::vector<std::pair<std::string_view, bool>> kept;  // stored head lines, written or not
    std::string_view head_end;
    bool after_header = false;
    bool last_written = false;
    for (;;) {
      const std::string_view line = read_line();
      const bool continued =
          after_header && !line.empty() && (line.front() == ' ' || line.front() == '\t');
      bool written = last_written;
      if (!continued) {
        if (line.find(':') == std::string_view::npos) {
          head_end = line;
          break;
        }
        written = types.empty();
        for (const std::string& t : types) written = written || has(line, t);
      }
      // The fixed types: one that answers kIncluded is kept by every list,
      // and those that answer kNewsgroups tell a Newsgroups line.
      bool newsgroups = false;
      for (const fixed_type& f : kFixedTypes) {
        if (continued || !has(line, f.name)) continue;
        written = written || (f.answer & line_matcher::kIncluded) != 0;
        newsgroups = newsgroups || (f.answer & line_matcher::kNewsgroups) != 0;
      }
      kept.emplace_back(line, written);
      if (!written) left_out += static_cast<uint32_t>(line.size() + 1);
      if (newsgroups) match(line);
      after_header = true;
      last_written = written;
    }
    // A count that ends at or past the head, where the text ends or a batch
    // line begins, frames the article; otherwise the next batch line does.
    size_t next = next_start(pos);
    const int32_t count = model_count(batch_line);
    if (count >= 0 && body_start + static_cast<size_t>(count) >= pos) {
      const size_t end = body_start + static_cast<size_t>(count);
      if (end == text.size() || (end < text.size() && text[end - 1] == '\n' &&
                                 text.substr(end).starts_with("#! rnews "))) {
        next = end;
      }
    }
    if (selected) {
      if (left_out != 0) {
        const auto rewritten = static_cast<uint32_t>(count) - left_out;
        run.out += "#! rnews " + std::to_string(static_cast<int32_t>(rewritten));
      } else {
        run.out += batch_line;
      }
      run.out += '\n';
      for (const auto& [line, written] : kept) {
        if (written) (run.out += line) += '\n';
      }
      (run.out += head_end) += '\n';
      run.out += text.substr(pos, next - pos);
    }
    if (next == text.size()) break;
    pos = next;
  }
  return run;
}

std::string first_difference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto around = [&](const std::string& s) {
    const size_t from = i > 40 ? i - 40 : 0;
    return "[" + s.substr(from, 80) + "]";
  };
  return "first difference at byte " + std::to_string(i) + "\nwanted " + around(want) +
         "\ngot    " + around(got);
}

}  // namespace
}  // namespace veska::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veska;
  using namespace veska::fuzz;
  setup_once();
  fresh_log();

  input in(data, size);
  const uint8_t mode = in.byte();
  const size_t buf_size = kBufSizes[in.byte() % std::size(kBufSizes)];
  std::vector<size_t> sizes = read_sizes(in);
  const char sep = static_cast<char>(in.byte());
  const std::vector<std::string_view> parts = split(in.rest(), sep, 3);
  const std::string_view batch = parts[0];
  const std::string_view wanted_file = parts.size() > 1 ? parts[1] : std::string_view();
  const bool have_types = parts.size() > 2;
  const std::string_view types_file = have_types ? parts[2] : std::string_view();

  // The lists, loaded from their files.
  put_file("wanted.txt", wanted_file);
  if (have_types) {
    put_file(kInclName, types_file);
  } else {
    unlink(kInclName);
  }
  run r(buf_size);
  r.settings.verbose = (mode & 1) != 0;
  log_settings().verbose = r.settings.verbose;
  r.wanted.alloc_we_want();
  check(r.types.load_ht(), "VSK-INCL.TXT loads");
  check(r.wanted.load_we_want("wanted.txt") == 1, "the wanted list loads");
  std::vector<std::string> wanted = model_list(wanted_file, kWeWantRead);
  if (wanted.size() > kMaxWeWant) wanted.resize(kMaxWeWant);
  std::vector<std::string> types = model_list(types_file, kHtRead);
  if (types.size() > kMaxHt) types.resize(kMaxHt);
  check(r.wanted.we_want_cnt == static_cast<int>(wanted.size()), "every wanted entry is loaded");
  check(r.types.ht_cnt == static_cast<int>(types.size()), "every header type is loaded");
  for (size_t i = 0; i < wanted.size(); ++i) {
    check(r.wanted.we_want[i]->view() == wanted[i], "a wanted entry is its line", wanted[i]);
  }
  for (size_t i = 0; i < types.size(); ++i)
    check(r.types.ht[i] == types[i], "a header type is its line");

  // The article loop over the batch file, as the run reads it.
  memory_source src(batch, sizes);
  prefetch_source ahead;
  choose_width(static_cast<uint8_t>(mode >> 4));
  attach_source(r.reader, ahead, src, buf_size, (mode & 2) != 0, r.types.matcher());
  static out_batch out;
  const int fd = memory_file();
  out.reset(fd);
  check(select_articles(r, out, "in.bag") == select_end::done, "the loop reads to the end");
  check(out.flush(), "the output is written");
  ahead.stop();
  const std::string got = memory_file_bytes(fd);
  close(fd);

  const model_run want = model_filter(batch, wanted, types);
  check(got == want.out, "the output holds exactly the selected articles, filtered",
        first_difference(want.out, got));
  int64_t sum = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    check(r.wanted.we_want[i]->count == want.counts[i], "each entry is credited with its articles",
          wanted[i]);
    sum += r.wanted.we_want[i]->count;
  }
  check(sum == r.tally.total_msg_cnt, "the entries' counts add up to the total");
  check(r.tally.total_msg_cnt == want.total && r.tally.msg_cnt == want.total,
        "the totals count the matches");
  return 0;
}

// The list loaders and the command line under the fuzzer. The first byte
// chooses what the rest is: a wanted list, a VSK-INCL.TXT, or an argument
// vector (split at NUL bytes). Loaded lists must hold exactly the entries
// a plain model of the reading rules gives, never longer than a read and
// never more than the tables hold, and the matchers built from them must
// answer as a plain search of each entry would. Options must be parsed as
// the usage text says, and paths resolved as text.
#include <unistd.h>

#include <string>
#include <vector>

#include "driver.h"
#include "fuzz_common.h"
#include "lists.h"
#include "log.h"
#include "settings.h"

namespace veska::fuzz {
namespace {

bool has(std::string_view text, std::string_view pattern) {
  return model_find_nocase(text, pattern) != 0;
}

// Strings to ask the matchers about: each line of the input, its second
// half and its first half, and a few fixed ones.
std::vector<std::string> probes(std::string_view text) {
  std::vector<std::string> out = {"", "Newsgroups:", "newsgroups: a.b", "a", ":"};
  std::vector<std::string_view> lines = split(text, '\n', 64);
  for (std::string_view line : lines) {
    out.emplace_back(line);
    out.emplace_back(line.substr(line.size() / 2));
    out.emplace_back(line.substr(0, line.size() / 2));
  }
  return out;
}

void wanted_case(std::string_view file) {
  put_file("wanted.txt", file);
  static wanted_list listed;
  listed.alloc_we_want();
  listed.we_want_cnt = 0;
  check(listed.load_we_want("wanted.txt") == 1, "the wanted list loads");
  std::vector<std::string> model = model_list(file, kWeWantRead);
  if (model.size() > kMaxWeWant) model.resize(kMaxWeWant);
  check(listed.we_want_cnt == static_cast<int>(model.size()), "the wanted list holds every line",
        std::to_string(listed.we_want_cnt) + " entries, " + std::to_string(model.size()) +
            " expected");
  for (size_t i = 0; i < model.size(); ++i) {
    const we_want_entry& e = *listed.we_want[i];
    check(e.name_len <= kWeWantRead, "a wanted entry is no longer than a read");
    check(e.name[e.name_len] == '\0', "a wanted entry is terminated");
    check(e.view() == model[i], "a wanted entry is its line", model[i]);
    check(e.count == 0, "a loaded entry has no articles yet");
  }
  // Twice over: the second answer may come from what was remembered.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : probes(file)) {
      int first = -1;
      for (size_t i = 0; i < model.size() && first < 0; ++i) {
        if (has(model[i], name)) first = static_cast<int>(i);
      }
      check(listed.first_wanted(name) == first, "the first wanted entry holding a name is found",
            name);
      check(listed.first_wanted_plain(name) == first, "the plain search finds the same entry",
            name);
    }
  }
}

void types_case(std::string_view file) {
  put_file(kInclName, file);
  header_types listed;
  check(listed.load_ht(), "VSK-INCL.TXT loads");
  std::vector<std::string> model = model_list(file, kHtRead);
  if (model.size() > kMaxHt) model.resize(kMaxHt);
  check(listed.ht_cnt == static_cast<int>(model.size()), "VSK-INCL.TXT holds every line");
  for (size_t i = 0; i < model.size(); ++i) {
    check(listed.ht[i].size() <= kHtRead, "a header type is no longer than a read");
    check(listed.ht[i] == model[i], "a header type is its line", model[i]);
  }
  line_matcher all_scanned;
  all_scanned.build(listed.ht, listed.ht_cnt, false);
  for (const std::string& line : probes(file)) {
    // The list's types, then the fixed types every list keeps; a line is
    // a Newsgroups line by the fixed types alone.
    int first = 0;
    for (size_t i = 0; i < model.size() && first == 0; ++i) {
      if (has(line, model[i])) first = static_cast<int>(i) + 1;
    }
    int kept_at = static_cast<int>(model.size());
    bool newsgroups = false;
    for (const fixed_type& f : kFixedTypes) {
      if ((f.answer & line_matcher::kIncluded) != 0) ++kept_at;
      if (!has(line, f.name)) continue;
      if ((f.answer & line_matcher::kIncluded) != 0 && first == 0) first = kept_at;
      newsgroups |= (f.answer & line_matcher::kNewsgroups) != 0;
    }
    const bool included = model.empty() || first != 0;
    check(listed.header_included(line) == (model.empty() ? 1 : first),
          "a header line is included by its first type", line);
    const line_class kind = listed.classify_line(line);
    check(kind.included == included && kind.newsgroups == newsgroups,
          "a head line is classified as a search of each type would", line);
    const size_t colon = line.find(':');
    const line_class at_colon =
        listed.classify_line(line, colon == std::string::npos ? nullptr : line.data() + colon);
    check(at_colon.included == included && at_colon.newsgroups == newsgroups,
          "a head line is classified the same from its first colon", line);
    std::vector<uint32_t> colons;
    for (size_t at = colon; at != std::string::npos; at = line.find(':', at + 1)) {
      colons.push_back(static_cast<uint32_t>(at));
    }
    const line_class by_colons = listed.matcher().classify(line, colons);
    check(by_colons.included == included && by_colons.newsgroups == newsgroups,
          "a head line is classified the same from the list of its colons", line);
    const line_class scanned = all_scanned.classify(line);
    check(scanned.included == included && scanned.newsgroups == newsgroups,
          "the automaton alone classifies a head line the same", line);
    // Types that all end in ':' are also looked up at each colon, reading
    // back past the line's start into a line before it.
    const line_matcher& types = listed.matcher();
    if (types.colon_types() && !colons.empty()) {
      const std::string text = std::string(types.reach(), ':') + "Newsgroups:\n" + line;
      const char* start = text.data() + text.size() - line.size();
      uint32_t seen = types.all_included() ? line_matcher::kIncluded : 0;
      for (const uint32_t at : colons) seen |= types.at_colon(start + at);
      check(((seen & line_matcher::kIncluded) != 0) == included &&
                ((seen & line_matcher::kNewsgroups) != 0) == newsgroups,
            "a head line is classified the same at its colons", line);
    }
  }
}

// A path made full as text: the working directory before a relative one,
// empty and "." parts dropped, ".." taking the part before it away.
std::string model_full_path(std::string_view name) {
  std::string whole;
  if (name.empty() || name.front() != '/') {
    char cwd[4096];
    check(getcwd(cwd, sizeof cwd) != nullptr, "the working directory is known");
    whole = std::string(cwd) + "/";
  }
  whole.append(name);
  std::vector<std::string_view> parts;
  for (std::string_view part : split(whole, '/', SIZE_MAX)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (std::string_view part : parts) (out += '/') += part;
  return out.empty() ? "/" : out;
}

void arguments_case(std::string_view text) {
  std::vector<std::string> args = {"veska"};
  if (!text.empty()) {
    // C strings: a NUL ends each argument. Forty are plenty.
    for (std::string_view a : split(text, '\0', SIZE_MAX)) {
      if (args.size() < 40) args.emplace_back(a);
    }
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  run_settings want;
  if (argc >= 4) {
    want.sounds_on = true;
    for (int i = 4; i < argc; ++i) {
      std::string a = args[i];
      for (char& c : a) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      if (a == "/K") want.kill_input = true;
      if (a == "/O") want.overwrite_log = true;
      if (a == "/V") want.verbose = true;
      if (a == "/C") want.check_esc = true;
      if (a == "/Q") want.sounds_on = false;
    }
  }
  const run_settings got = parse_options(argc, argv.data());
  check(got.kill_input == want.kill_input && got.overwrite_log == want.overwrite_log &&
            got.verbose == want.verbose && got.check_esc == want.check_esc &&
            got.sounds_on == want.sounds_on,
        "the options are parsed as the usage text says");

  for (int i = 1; i < argc && i <= 3; ++i) {
    std::string full;
    const std::string model = model_full_path(args[i]);
    const bool fits = model.size() + 1 <= kPathBufSize;
    check(resolve_arg(args[i], full) == fits, "a path resolves when its full path fits", args[i]);
    if (fits) check(full == model, "a full path is formed as text", args[i] + " -> " + full);
  }
}

}  // namespace
}  // namespace veska::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veska::fuzz;
  setup_once();
  fresh_log();
  input in(data, size);
  const uint8_t mode = in.byte();
  switch (mode % 3) {
    case 0:
      wanted_case(in.rest());
      break;
    case 1:
      types_case(in.rest());
      break;
    default:
      arguments_case(in.rest());
      break;
  }
  return 0;
}

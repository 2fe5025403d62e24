#include "report.h"

#include "log.h"

namespace veska {

void file_report::merge_credits() {
  std::sort(credits_.begin(), credits_.end(),
            [](const credit_count& a, const credit_count& b) { return a.entry < b.entry; });
  size_t kept = 0;
  for (const credit_count& c : credits_) {
    if (kept != 0 && credits_[kept - 1].entry == c.entry) {
      credits_[kept - 1].articles += c.articles;
    } else {
      credits_[kept++] = c;
    }
  }
  credits_.resize(kept);
  // Merged again once as many more are held.
  credits_room_ = std::max(credits_room_, 2 * kept);
}

void file_report::check_room() {
  if (text_.size() + 8 * marks_.size() <= kHoldLimit) return;
  if (!await_turn_ || !await_turn_()) {
    // Nobody will tell the rest: the file failed, or is thrown away.
    dropping_ = true;
    return;
  }
  tell();
  held_ = false;
}

void file_report::log(std::string_view msg) {
  if (!held_) {
    log_msg(msg);
    return;
  }
  if (dropping_) return;
  text_.append(msg);
  marks_.push_back({static_cast<uint32_t>(text_.size()), kind::log, 0});
  check_room();
}

void file_report::print(std::string_view text) {
  if (!held_) {
    the_console().print(text);
    return;
  }
  if (dropping_) return;
  text_.append(text);
  // Verbose detail comes in many small pieces; those in a row are one.
  if (!marks_.empty() && marks_.back().what == kind::print) {
    marks_.back().end = static_cast<uint32_t>(text_.size());
  } else {
    marks_.push_back({static_cast<uint32_t>(text_.size()), kind::print, 0});
  }
  check_room();
}

void file_report::color(int pc_color) {
  if (!held_) {
    the_console().color(pc_color);
    return;
  }
  if (dropping_) return;
  marks_.push_back(
      {static_cast<uint32_t>(text_.size()), kind::color, static_cast<uint8_t>(pc_color)});
  check_room();
}

void file_report::tell() {
  const std::string_view text = text_;
  // Log lines in a row go to the log together.
  std::vector<std::string_view> lines;
  auto log_lines = [&lines] {
    log_msgs(lines);
    lines.clear();
  };
  size_t from = 0;
  for (const piece& m : marks_) {
    const std::string_view part = text.substr(from, m.end - from);
    from = m.end;
    switch (m.what) {
      case kind::log:
        lines.push_back(part);
        break;
      case kind::print:
        log_lines();
        the_console().print(part);
        break;
      case kind::color:
        log_lines();
        the_console().color(m.color);
        break;
    }
  }
  log_lines();
  text_.clear();
  marks_.clear();
}

}  // namespace veska

// What the work on one batch file logs, shows on the console and tallies:
// told at once while files are filtered one at a time in the main thread,
// or held as a value for the walk to tell when the file's turn comes, so
// that files filtered side by side are logged and shown in the walk's order.
#ifndef VESKA_REPORT_H_
#define VESKA_REPORT_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace veska {

class file_report final : public console {
 public:
  // With `held` false, log lines go to the log and console text to the
  // console as they come; with it true, both are kept, in order, for tell().
  // A held report that grows past kHoldLimit bytes calls `await_turn`,
  // which returns once the report may be told at once (true), or when the
  // file is being thrown away (false): it then tells what it held and goes
  // on telling at once, or from then on keeps nothing. So a file that logs
  // or shows a great deal holds a bounded amount of it.
  explicit file_report(bool held = false, std::function<bool()> await_turn = {})
      : held_(held), await_turn_(std::move(await_turn)) {}

  static constexpr size_t kHoldLimit = size_t{1} << 20;

  // A log line, as log_msg takes it.
  void log(std::string_view msg);
  // Console text, and colours, for the verbose detail.
  void print(std::string_view text) override;
  void color(int pc_color) override;
  void flush() override {}
  console& con() { return *this; }

  // An article matched for the wanted entry `entry`: the entry's count and
  // the tallies move when the walk takes the file's tallies.
  void credit(int entry) {
    if (!credits_.empty() && credits_.back().entry == entry) {
      ++credits_.back().articles;
    } else {
      credits_.push_back({entry, 1});
      if (credits_.size() >= credits_room_) merge_credits();
    }
    ++msg_cnt_;
  }
  // Articles matched in the file so far.
  int64_t msg_cnt() const { return msg_cnt_; }
  // The wanted entries matched and how many articles each, an entry
  // perhaps more than once.
  struct credit_count {
    int entry;
    int64_t articles;
  };
  const std::vector<credit_count>& credits() const { return credits_; }

  // Where a held report stands, to roll back to.
  struct mark_at {
    size_t text;
    size_t pieces;
  };
  mark_at mark() const { return {text_.size(), marks_.size()}; }
  // Forgets what was held after `at`, which a held report took while it
  // was not yet told.
  void roll_back(mark_at at) {
    text_.resize(std::min(text_.size(), at.text));
    marks_.resize(std::min(marks_.size(), at.pieces));
  }
  bool held() const { return held_; }

  // Logs the lines and prints the text that were held, in order, and
  // forgets them.
  void tell();

 private:
  // What was held, in order: the texts one after the other in `text_`,
  // each piece saying where it ends and what it is.
  enum class kind : uint8_t { log, print, color };
  struct piece {
    uint32_t end;  // offset in text_ past the piece (a colour has none)
    kind what;
    uint8_t color;
  };
  // Makes room after a piece was held: past the limit, waits for the turn.
  void check_room();

  bool held_;
  bool dropping_ = false;  // thrown away: nothing more is kept
  std::function<bool()> await_turn_;
  std::string text_;
  std::vector<piece> marks_;
  // Sorts the credits and adds up each entry's, so that they take room for
  // the entries matched, not for every article.
  void merge_credits();

  std::vector<credit_count> credits_;
  size_t credits_room_ = 4096;  // credits held before they are merged
  int64_t msg_cnt_ = 0;
};

}  // namespace veska

#endif  // VESKA_REPORT_H_

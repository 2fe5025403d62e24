#include "report.h"

#include "log.h"

namespace veska {

void file_report::log(std::string_view msg) {
  if (!held_) {
    log_msg(msg);
    return;
  }
  events_.push_back({kind::log, 0, std::string(msg)});
}

void file_report::print(std::string_view text) {
  if (!held_) {
    the_console().print(text);
    return;
  }
  // Verbose detail comes in many small pieces; those in a row share one.
  if (!events_.empty() && events_.back().what == kind::print) {
    events_.back().text.append(text);
    return;
  }
  events_.push_back({kind::print, 0, std::string(text)});
}

void file_report::color(int pc_color) {
  if (!held_) {
    the_console().color(pc_color);
    return;
  }
  events_.push_back({kind::color, pc_color, {}});
}

void file_report::tell() {
  for (const event& e : events_) {
    switch (e.what) {
      case kind::log:
        log_msg(e.text);
        break;
      case kind::print:
        the_console().print(e.text);
        break;
      case kind::color:
        the_console().color(e.color);
        break;
    }
  }
  events_.clear();
}

void file_report::clear() {
  events_.clear();
  credits_.clear();
  msg_cnt_ = 0;
}

}  // namespace veska

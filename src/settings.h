// The run settings: five switches set from the command line and handed,
// with the run, to every part of it that reads them; the ESC quit turns
// verbose on for its last line.
#ifndef VESKA_SETTINGS_H_
#define VESKA_SETTINGS_H_

namespace veska {

struct run_settings {
  bool kill_input = false;     // /K: delete each input once handled
  bool verbose = false;        // /V: echo log lines and show matching detail
  bool check_esc = false;      // /C: ESC ends the run
  bool overwrite_log = false;  // /O: start a fresh activity log
  bool sounds_on = false;      // cleared by /Q; on by default with a full command line
};

}  // namespace veska

#endif  // VESKA_SETTINGS_H_

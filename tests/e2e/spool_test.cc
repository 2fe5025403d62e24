// Runs over a spool that other users write into: links planted by the
// spool's owner (in the log's place, among the batch files, in the place of
// a directory), file names, paths, list entries and header lines holding
// control bytes, inputs only their owner may read, and lists the run may
// only read. Runs as the tests' own user (root, for most cases) and as a
// throwaway user made for them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.h"

namespace veska::test {
namespace {

using lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string joined(const lines& l) {
  std::string t;
  for (const auto& line : l) t += line + "\n";
  return t;
}

// The control bytes of `text` that a terminal would act on (all of
// 0x00-0x1F and 0x7F but TAB, CR and LF), each shown with its offset;
// empty when there are none.
std::string controls(const std::string& text) {
  std::string found;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
      char at[40];
      std::snprintf(at, sizeof at, " 0x%02X at %zu", c, i);
      found += at;
    }
  }
  return found;
}

// ---- Users -------------------------------------------------------------------

constexpr char kUserName[] = "veska-spool-test";

struct account {
  uid_t uid;
  gid_t gid;
};

account self() { return {geteuid(), getegid()}; }

// Makes the throwaway user, or finds it made by an earlier run of the
// tests. Test processes run side by side, so none removes it, and one may
// be making it right now: its hold on the user database makes this
// useradd fail, and a later look finds the user.
std::optional<account> make_user(std::string& why) {
  why = why_no_other_user();
  if (!why.empty()) return std::nullopt;
  const std::string add = std::string("useradd --system --user-group --no-create-home ") +
                          "--home-dir /nonexistent --shell /usr/sbin/nologin " + kUserName +
                          " >/dev/null 2>&1";
  for (int tries = 0; tries < 20; ++tries) {
    if (const passwd* pw = getpwnam(kUserName); pw != nullptr) {
      return account{pw->pw_uid, pw->pw_gid};
    }
    if (std::system(add.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why = std::string("useradd could not make the user ") + kUserName;
  return std::nullopt;
}

// The throwaway user, made once per test program; nullopt, with the
// reason in `why`, where it cannot be had.
std::optional<account> other_user(std::string& why) {
  static std::string reason;
  static const std::optional<account> user = make_user(reason);
  why = reason;
  return user;
}

// How to start the program as `as`.
run_options run_as(const account& as) {
  run_options o;
  if (as.uid != geteuid()) {
    o.through = as_user(as.uid, as.gid);
  }
  return o;
}

// ---- Directory listings ------------------------------------------------------

// One entry of a listing: a regular file with its mode, owner and bytes, a
// link with its owner and target, or a directory.
std::string file_entry(const std::string& name, const std::string& bytes, mode_t mode,
                       const account& owner) {
  char m[16];
  std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
  return "[" + name + "] file " + m + " of " + std::to_string(owner.uid) + "\n" + bytes + "\n";
}

std::string link_entry(const std::string& name, const std::string& target, const account& owner) {
  return "[" + name + "] link of " + std::to_string(owner.uid) + " to " + target + "\n";
}

// The entries as one text, sorted, so that the order in which they were
// taken does not matter.
std::string listing(lines entries) {
  std::sort(entries.begin(), entries.end());
  std::string t;
  for (const auto& e : entries) t += e;
  return t;
}

// The entry `name` of `dir` as it is now.
std::string entry_of(const std::string& dir, const std::string& name) {
  const std::string p = dir + "/" + name;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return "[" + name + "] missing\n";
  const account owner{st.st_uid, st.st_gid};
  if (S_ISREG(st.st_mode)) return file_entry(name, read_file(p), st.st_mode & 07777, owner);
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = readlink(p.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return link_entry(name, target, owner);
  }
  return "[" + name + (S_ISDIR(st.st_mode) ? "] directory\n" : "] other\n");
}

// Every entry of `dir`.
std::string snapshot(const std::string& dir) {
  lines entries;
  for (const auto& name : list_dir(dir)) entries.push_back(entry_of(dir, name));
  return listing(entries);
}

// ---- The tree of a run ---------------------------------------------------------

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A private directory that every user can pass through (never /tmp
// itself, whose links the kernel may refuse to follow), holding
//   spool/  the spool owner's: in/, out/ and the wanted list; the run's
//           working directory, so the log lands here too
//   vault/  the tests' user's, 0700: what no other user may read
//   pub/    the tests' user's, 0755: what every user may read
class spool {
 public:
  explicit spool(const account& owner) : top_(tmp_.path()), owner_(owner) {
    check(chmod(top_.c_str(), 0755) == 0, "chmod " + top_);
    dir("spool", owner_);
    dir("spool/in", owner_);
    dir("spool/out", owner_);
    dir("vault", self(), 0700);
    dir("pub", self());
    file("spool/wanted.txt", list_file_text({"a.b"}), owner_);
    std::filesystem::current_path(path("spool"));
  }

  std::string path(const std::string& rel) const { return top_ + "/" + rel; }

  void dir(const std::string& rel, const account& owner, mode_t mode = 0755) {
    const std::string p = path(rel);
    check(mkdir(p.c_str(), 0700) == 0, "mkdir " + p);
    check(chown(p.c_str(), owner.uid, owner.gid) == 0, "chown " + p);
    check(chmod(p.c_str(), mode) == 0, "chmod " + p);
  }

  // The mode is set after the owner, since a change of owner clears the
  // set-ID bits.
  void file(const std::string& rel, const std::string& bytes, const account& owner,
            mode_t mode = 0644) {
    const std::string p = path(rel);
    write_file(p, bytes);
    check(chown(p.c_str(), owner.uid, owner.gid) == 0, "chown " + p);
    check(chmod(p.c_str(), mode) == 0, "chmod " + p);
  }

  void link(const std::string& rel, const std::string& target, const account& owner) {
    const std::string p = path(rel);
    check(symlink(target.c_str(), p.c_str()) == 0, "symlink " + p);
    check(lchown(p.c_str(), owner.uid, owner.gid) == 0, "lchown " + p);
  }

  run_result run(const account& as, const lines& opts, const std::string& in = "in",
                 const std::string& out = "out", const std::string& list = "wanted.txt") const {
    lines args = {in, out, list, "/Q"};
    args.insert(args.end(), opts.begin(), opts.end());
    return run_veska_with(args, run_as(as));
  }

  // `l` as lines of text, with {in}, {out} and {spool} standing for full
  // paths of this tree.
  std::string text(const lines& l) const {
    const std::pair<std::string, std::string> subs[] = {
        {"{in}", path("spool/in")}, {"{out}", path("spool/out")}, {"{spool}", path("spool")}};
    std::string t;
    for (std::string line : l) {
      for (const auto& [key, value] : subs) {
        for (size_t at = line.find(key); at != std::string::npos;
             at = line.find(key, at + value.size())) {
          line.replace(at, key.size(), value);
        }
      }
      t += line + "\n";
    }
    return t;
  }

  lines log() const { return log_messages(path("spool/VESKAMSG.LOG")); }

  // What the walk logged.
  std::string walk() const { return walk_text(log()); }

 private:
  scoped_temp_dir tmp_;
  std::string top_;
  account owner_;
};

// The walk's lines for a batch file `shown` (as the log shows its name)
// from which one article is copied.
lines copied(const std::string& shown, bool kill) {
  lines l = {"Input file {in}/" + shown + " opened.", "Output bag file {out}/" + shown + " opened.",
             "Input & output files " + shown + " closed.",
             "1 messages written to output file {out}/" + shown + "."};
  if (kill) l.push_back("Input file {in}/" + shown + " deleted.");
  return l;
}

lines with_kill(bool kill) { return kill ? lines{"/K"} : lines{}; }

const std::string kSel = article({"Newsgroups: a.b", "Subject: one"});
const std::string kSel2 = article({"Newsgroups: a.b", "Subject: two"});
const std::string kNone = article({"Newsgroups: x.y", "Subject: other"});

const char kLogRefused[] =
    "ERROR: Cannot open VESKAMSG.LOG, cannot continue.  Program terminated."
    "\r\nVESKA FATAL ERROR! cannot open log file, error 40";

// Tests that need a second user besides the tests' own, root: skipped
// where it cannot be had.
class SpoolUsers : public ::testing::Test {
 protected:
  enum class who { root, user };

  void SetUp() override {
    std::string why;
    const std::optional<account> u = other_user(why);
    if (!u) GTEST_SKIP() << why;
    user_ = *u;
  }

  account of(who w) const { return w == who::root ? self() : user_; }

  account user_{};
};

// ---- Links ---------------------------------------------------------------------

// VESKAMSG.LOG as a link is followed only when the run's user owns the
// link or the link's owner owns the file it points to. Every target is
// writable by all: only that rule keeps a run out of it.
TEST_F(SpoolUsers, LogLinkIsFollowedOnlyWithinOneOwner) {
  enum class end { refused, followed, fresh };
  struct log_case {
    const char* what;
    who runner, link_owner, target_owner;
    lines opts;
    end outcome;
  };
  const log_case cases[] = {
      {"the spool owner's link to root's file, in root's run",
       who::root,
       who::user,
       who::root,
       {},
       end::refused},
      {"the same with /O: the link is deleted as the old log, its target stays",
       who::root,
       who::user,
       who::root,
       {"/O"},
       end::fresh},
      {"the spool owner's link to its own file, in root's run",
       who::root,
       who::user,
       who::user,
       {},
       end::followed},
      {"root's own link to root's file", who::root, who::root, who::root, {}, end::followed},
      {"root's link to the user's file, in the user's run",
       who::user,
       who::root,
       who::user,
       {},
       end::refused},
      {"the user's own link to root's file, in the user's run",
       who::user,
       who::user,
       who::root,
       {},
       end::followed},
  };
  const std::string earlier = "[ 6/15/94  9: 5: 3] VESKA: earlier\r\n\n";
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      spool s(user_);
      s.file("spool/in/A.BAG", kSel, user_);
      s.file("pub/target.log", earlier, of(c.target_owner), 0666);
      const std::string target = s.path("pub/target.log");
      s.link("spool/VESKAMSG.LOG", target, of(c.link_owner));
      lines opts = c.opts;
      if (kill) opts.push_back("/K");

      run_result r = s.run(of(c.runner), opts);

      const std::string in_entry = file_entry("A.BAG", kSel, 0644, user_);
      if (c.outcome == end::refused) {
        EXPECT_EQ(255, r.status);
        EXPECT_TRUE(r.out.ends_with(kLogRefused)) << r.out;
        EXPECT_EQ(link_entry("VESKAMSG.LOG", target, of(c.link_owner)),
                  entry_of(s.path("spool"), "VESKAMSG.LOG"));
        EXPECT_EQ(listing({in_entry}), snapshot(s.path("spool/in")));
        EXPECT_EQ("", snapshot(s.path("spool/out")));
      } else {
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_EQ(s.text(copied("A.BAG", kill)), s.walk());
        EXPECT_EQ(listing({file_entry("A.BAG", kSel, 0644, of(c.runner))}),
                  snapshot(s.path("spool/out")));
        EXPECT_EQ(kill ? "" : listing({in_entry}), snapshot(s.path("spool/in")));
      }
      if (c.outcome == end::followed) {
        EXPECT_EQ(link_entry("VESKAMSG.LOG", target, of(c.link_owner)),
                  entry_of(s.path("spool"), "VESKAMSG.LOG"));
        const lines msgs = log_messages(target);
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ("earlier", msgs[0]);
        EXPECT_EQ("File VESKAMSG.LOG opened.", msgs[1]);
      } else {
        EXPECT_EQ(file_entry("target.log", earlier, 0666, of(c.target_owner)),
                  entry_of(s.path("pub"), "target.log"));
      }
      if (c.outcome == end::fresh) {
        struct stat st;
        ASSERT_EQ(0, lstat(s.path("spool/VESKAMSG.LOG").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(of(c.runner).uid, st.st_uid);
        const lines msgs = s.log();
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ("Old VESKAMSG.LOG was deleted.", msgs[0]);
        EXPECT_EQ("File VESKAMSG.LOG opened.", msgs[1]);
      }
    }
  }
}

// A batch file that is a link is read only when the run's user owns the
// link or the link's owner owns what it points to; a refused one is
// skipped with its own line, kept with /K, and the run goes on.
TEST_F(SpoolUsers, BatchLinkIsFollowedOnlyWithinOneOwner) {
  struct link_case {
    const char* what;
    who runner, link_owner, target_owner;
    bool followed;
  };
  const link_case cases[] = {
      {"the spool owner's link to a root-only file, in root's run", who::root, who::user, who::root,
       false},
      {"the spool owner's link to its own file, in root's run", who::root, who::user, who::user,
       true},
      {"root's own link to a root-only file", who::root, who::root, who::root, true},
      {"root's link to the user's file, in the user's run", who::user, who::root, who::user, false},
      {"the user's own link to root's file, in the user's run", who::user, who::user, who::root,
       true},
      {"root's link to root's file, in the user's run", who::user, who::root, who::root, true},
  };
  // The file's articles and the text after its last batch line.
  const std::string secret = kSel2 + "text after the last batch line\n";
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      spool s(user_);
      s.file("spool/in/A.BAG", kSel, user_);
      // Root's file lies in its 0700 vault where only root reads it, in
      // pub/ where the user's run reads it; the user's in its own place.
      std::string where = "pub";
      mode_t mode = 0644;
      if (c.target_owner == who::user) {
        where = "spool/own";
        s.dir(where, user_);
        mode = 0600;
      } else if (c.runner == who::root) {
        where = "vault";
        mode = 0600;
      }
      const std::string target = s.path(where + "/X.BAG");
      s.file(where + "/X.BAG", secret, of(c.target_owner), mode);
      s.link("spool/in/X.BAG", target, of(c.link_owner));
      const std::string target_before = snapshot(s.path(where));

      run_result r = s.run(of(c.runner), with_kill(kill));

      EXPECT_EQ(1, r.status);
      lines walk = copied("A.BAG", kill);
      lines out = {file_entry("A.BAG", kSel, 0644, of(c.runner))};
      lines in;
      if (!kill) in.push_back(file_entry("A.BAG", kSel, 0644, user_));
      if (c.followed) {
        const lines x = copied("X.BAG", kill);
        walk.insert(walk.end(), x.begin(), x.end());
        out.push_back(file_entry("X.BAG", secret, mode, of(c.runner)));
        if (!kill) in.push_back(link_entry("X.BAG", target, of(c.link_owner)));
      } else {
        walk.push_back("Input file {in}/X.BAG skipped: a link to another owner's file.");
        in.push_back(link_entry("X.BAG", target, of(c.link_owner)));
      }
      EXPECT_EQ(s.text(walk), s.walk());
      EXPECT_EQ(listing(out), snapshot(s.path("spool/out")));
      EXPECT_EQ(listing(in), snapshot(s.path("spool/in")));
      EXPECT_EQ(target_before, snapshot(s.path(where))) << "the link's target";
    }
  }
}

// The input or output directory whose last part is a link of another
// owner (say, the output directory swapped by the spool's owner for a
// link to a root-only directory) ends the run before any file is handled:
// nothing is written, removed or read anywhere.
TEST_F(SpoolUsers, DirectoryLinkOfAnotherOwnerEndsTheRunFirst) {
  struct dir_case {
    const char* what;
    const char* which;  // "in" or "out"
    who runner, link_owner, target_owner;
    bool followed;
  };
  const dir_case cases[] = {
      {"the input directory: the spool owner's link to a root-only one", "in", who::root, who::user,
       who::root, false},
      {"the output directory: the spool owner's link to a root-only one", "out", who::root,
       who::user, who::root, false},
      {"the output directory: the spool owner's link to its own", "out", who::root, who::user,
       who::user, true},
      {"the output directory: root's link to the user's, in the user's run", "out", who::user,
       who::root, who::user, false},
      {"the input directory: root's link to root's, in the user's run", "in", who::user, who::root,
       who::root, true},
  };
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      spool s(user_);
      const std::string which = c.which;
      const account target_owner = of(c.target_owner);
      // Root's directory is its 0700 one in root's run, one that all may
      // write in the user's; the user's is its own.
      std::string where = "spool/own";
      mode_t mode = 0755;
      if (c.target_owner == who::root) {
        where = c.runner == who::root ? "vault/dir" : "pub/dir";
        mode = c.runner == who::root ? 0700 : 0777;
      }
      s.dir(where, target_owner, mode);
      if (which == "in") {
        s.file(where + "/A.BAG", kSel, target_owner);
      } else {
        s.file("spool/in/A.BAG", kSel, user_);
        // A former output, and a temporary file that a run sweeps away as
        // left by a killed run, when it works in this directory.
        s.file(where + "/A.BAG", "former\n", target_owner);
        s.file(where + "/.veska-1-1.tmp", "stale\n", target_owner);
      }
      check(rmdir(s.path("spool/" + which).c_str()) == 0, "rmdir");
      s.link("spool/" + which, s.path(where), of(c.link_owner));
      const std::string other = which == "in" ? "spool/out" : "spool/in";
      const std::string target_before = snapshot(s.path(where));
      const std::string other_before = snapshot(s.path(other));

      run_result r = s.run(of(c.runner), with_kill(kill));

      EXPECT_EQ(link_entry(which, s.path(where), of(c.link_owner)),
                entry_of(s.path("spool"), which));
      if (!c.followed) {
        EXPECT_EQ(255, r.status);
        const lines msgs = s.log();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(s.text({"ERROR: Cannot read {spool}/" + which +
                          ", cannot continue.  Program terminated."}),
                  msgs.back() + "\n");
        std::string handled;
        for (const auto& m : msgs) {
          if (m.starts_with("Input file") || m.starts_with("Output bag file") ||
              m.starts_with("Stale temporary file")) {
            handled += m + "\n";
          }
        }
        EXPECT_EQ("", handled) << "files handled before the run ended";
        EXPECT_EQ(target_before, snapshot(s.path(where)));
        EXPECT_EQ(other_before, snapshot(s.path(other)));
        continue;
      }
      EXPECT_EQ(1, r.status);
      lines walk = copied("A.BAG", kill);
      const std::string out_dir = which == "out" ? where : "spool/out";
      const std::string in_dir = which == "in" ? where : "spool/in";
      const account in_owner = which == "in" ? target_owner : user_;
      if (which == "out") {
        walk.insert(walk.begin(), "Stale temporary file {out}/.veska-1-1.tmp removed.");
      }
      EXPECT_EQ(s.text(walk), s.walk());
      EXPECT_EQ(listing({file_entry("A.BAG", kSel, 0644, of(c.runner))}),
                snapshot(s.path(out_dir)));
      EXPECT_EQ(kill ? "" : listing({file_entry("A.BAG", kSel, 0644, in_owner)}),
                snapshot(s.path(in_dir)));
    }
  }
}

// An output's name taken by the spool owner's link to a root-only file:
// the output replaces the link, or, with no article selected, the link
// goes as the empty output does; the file it points to stays as it was.
TEST_F(SpoolUsers, OutputNameTakenByALinkIsReplacedNotFollowed) {
  struct out_case {
    const char* what;
    std::string in;
    lines out;  // entries of out/ after the run
    std::string last;
  };
  const out_case cases[] = {
      {"an article selected",
       kSel,
       {file_entry("A.BAG", kSel, 0644, self())},
       "1 messages written to output file {out}/A.BAG."},
      {"no article selected", kNone, {}, "Empty output file {out}/A.BAG deleted."},
  };
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      spool s(user_);
      s.file("spool/in/A.BAG", c.in, user_);
      s.file("vault/secret", "root's own\n", self(), 0600);
      s.link("spool/out/A.BAG", s.path("vault/secret"), user_);

      run_result r = s.run(self(), with_kill(kill));

      EXPECT_EQ(1, r.status);
      lines walk = {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                    "Input & output files A.BAG closed.", c.last};
      if (kill) walk.push_back("Input file {in}/A.BAG deleted.");
      EXPECT_EQ(s.text(walk), s.walk());
      EXPECT_EQ(listing(c.out), snapshot(s.path("spool/out")));
      EXPECT_EQ(listing({file_entry("secret", "root's own\n", 0600, self())}),
                snapshot(s.path("vault")));
    }
  }
}

// ---- Permissions ---------------------------------------------------------------

// Sets the umask for the life of the object.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : old_(umask(mask)) {}
  ~scoped_umask() { umask(old_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  mode_t old_;
};

// A run as `owner` over its own files: each output has its input's
// permission bits less the umask, never more readable than its input and
// never set-user-ID, also when it replaces a former output or, filtering
// in place, the input itself.
void expect_outputs_keep_input_modes(const account& owner) {
  struct mode_case {
    const char* name;
    mode_t in, out;
  };
  const mode_case cases[] = {
      {"P600.BAG", 0600, 0600},   {"P640.BAG", 0640, 0640},
      {"P644.BAG", 0644, 0644},   {"P666.BAG", 0666, 0644},  // the umask still applies
      {"P400.BAG", 0400, 0400},    // a read-only input gives a read-only output
      {"P6750.BAG", 06750, 0750},  // set-ID bits are not copied
  };
  scoped_umask mask(022);
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "/K" : "without /K");
    spool s(owner);
    lines in, out, walk;
    for (const auto& c : cases) {
      s.file(std::string("spool/in/") + c.name, kSel, owner, c.in);
      in.push_back(file_entry(c.name, kSel, c.in, owner));
      out.push_back(file_entry(c.name, kSel, c.out, owner));
    }
    lines names;
    for (const auto& c : cases) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const lines l = copied(name, kill);
      walk.insert(walk.end(), l.begin(), l.end());
    }
    // A former output readable by all is replaced by a private one.
    s.file("spool/out/P600.BAG", "former\n", owner, 0644);

    run_result r = s.run(owner, with_kill(kill));

    EXPECT_EQ(1, r.status);
    EXPECT_EQ(s.text(walk), s.walk());
    EXPECT_EQ(listing(out), snapshot(s.path("spool/out")));
    EXPECT_EQ(kill ? "" : listing(in), snapshot(s.path("spool/in")));
  }
  {
    SCOPED_TRACE("filtering in place");
    spool s(owner);
    s.file("spool/in/A.BAG", kNone + kSel, owner, 0600);

    run_result r = s.run(owner, {"/K"}, "in", "in");

    EXPECT_EQ(1, r.status);
    EXPECT_EQ(s.text({"Input file {in}/A.BAG opened.", "Output bag file {in}/A.BAG opened.",
                      "Input & output files A.BAG closed.",
                      "1 messages written to output file {in}/A.BAG.",
                      "Input file {in}/A.BAG replaced by its output, not deleted."}),
              s.walk());
    EXPECT_EQ(listing({file_entry("A.BAG", kSel, 0600, owner)}), snapshot(s.path("spool/in")));
  }
}

TEST(Spool, OutputsKeepTheInputsPermissionBits) { expect_outputs_keep_input_modes(self()); }

TEST_F(SpoolUsers, OutputsKeepTheInputsPermissionBitsInTheUsersRun) {
  expect_outputs_keep_input_modes(user_);
}

// ---- Read-only lists -----------------------------------------------------------

const lines kTypes = {"Newsgroups:", "Subject:"};
const std::string kFull = article({"Path: x!y", "Newsgroups: a.b", "Subject: s", "X-Other: o"});
const std::string kFiltered = article({"Newsgroups: a.b", "Subject: s"});

// A run of `runner` over a spool with both lists, which it may only read:
// both are loaded, the head is filtered, and the lists stay as they were.
void expect_lists_loaded(const spool& s, const account& runner, bool kill) {
  const std::string lists_before =
      entry_of(s.path("spool"), "wanted.txt") + entry_of(s.path("spool"), "VSK-INCL.TXT");
  run_result r = s.run(runner, with_kill(kill));

  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.out, "\n\rIncluded headers list: VSK-INCL.TXT")) << r.out;
  const lines msgs = s.log();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(
      s.text({"File VESKAMSG.LOG opened.", "Read 2 desired header line types from VSK-INCL.TXT",
              "Read 1 desired conferences from {spool}/wanted.txt"}),
      joined(lines(msgs.begin(), msgs.begin() + 3)));
  EXPECT_EQ(s.text(copied("A.BAG", kill)), s.walk());
  EXPECT_EQ(listing({file_entry("A.BAG", kFiltered, 0644, runner)}), snapshot(s.path("spool/out")));
  EXPECT_EQ(lists_before,
            entry_of(s.path("spool"), "wanted.txt") + entry_of(s.path("spool"), "VSK-INCL.TXT"));
}

TEST_F(SpoolUsers, ListsTheUsersRunCannotWriteAreLoaded) {
  struct list_case {
    const char* what;
    who owner;
    mode_t mode;
  };
  const list_case cases[] = {
      {"root's lists, readable by all", who::root, 0644},
      {"the user's own lists, read-only", who::user, 0444},
  };
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      spool s(user_);
      s.file("spool/wanted.txt", list_file_text({"a.b"}), of(c.owner), c.mode);
      s.file("spool/VSK-INCL.TXT", list_file_text(kTypes), of(c.owner), c.mode);
      s.file("spool/in/A.BAG", kFull, user_);
      expect_lists_loaded(s, user_, kill);
    }
  }
}

// A file made read-only for every user, root too, by a read-only bind
// mount of it onto itself, for the life of the object.
class scoped_read_only {
 public:
  explicit scoped_read_only(std::string path) : path_(std::move(path)) {
    if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~scoped_read_only() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  scoped_read_only(const scoped_read_only&) = delete;
  scoped_read_only& operator=(const scoped_read_only&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(Spool, ListsOnAReadOnlyMountAreLoaded) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "/K" : "without /K");
    spool s(self());
    s.file("spool/VSK-INCL.TXT", list_file_text(kTypes), self());
    s.file("spool/in/A.BAG", kFull, self());
    const scoped_read_only wanted(s.path("spool/wanted.txt"));
    const scoped_read_only types(s.path("spool/VSK-INCL.TXT"));
    if (!wanted.error().empty() || !types.error().empty()) {
      GTEST_SKIP() << "cannot make the lists read-only by a bind mount (" << wanted.error()
                   << types.error() << ")";
    }
    expect_lists_loaded(s, self(), kill);
  }
}

// ---- Control bytes -------------------------------------------------------------

// A name with control bytes is written escaped, in exactly one log line
// per event and in the verbose echo; the files keep their names.
TEST(Spool, ControlBytesInFileNamesAreEscaped) {
  struct name_case {
    std::string name;
    std::string shown;
  };
  const name_case cases[] = {
      {"A\nB.BAG", "A\\x0AB.BAG"},
      {"A\r\nB.BAG", "A\\x0D\\x0AB.BAG"},
      {"A.BAG\necho INJECTED #\nZ.BAG", "A.BAG\\x0Aecho INJECTED #\\x0AZ.BAG"},
      {"\x1b[31mRED\x1b[0m.BAG", "\\x1B[31mRED\\x1B[0m.BAG"},
      {"\x1b]0;title\x07.BAG", "\\x1B]0;title\\x07.BAG"},
      {"\x01\x08\x0b\x1f\x7f.BAG", "\\x01\\x08\\x0B\\x1F\\x7F.BAG"},
      {"T\tAB.BAG", "T\tAB.BAG"},
      {"%n%s%d.BAG", "%n%s%d.BAG"},
      {"caf\xc3\xa9\x80\xff.BAG", "caf\xc3\xa9\x80\xff.BAG"},
      {"back\\x41slash.BAG", "back\\x41slash.BAG"},
  };
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(c.shown + (kill ? ", /K" : ""));
      spool s(self());
      s.file("spool/in/" + c.name, kSel, self());
      lines opts = {"/V"};
      if (kill) opts.push_back("/K");

      run_result r = s.run(self(), opts);

      EXPECT_EQ(1, r.status);
      const lines walk = copied(c.shown, kill);
      EXPECT_EQ(s.text(walk), s.walk());
      EXPECT_EQ("", controls(read_file(s.path("spool/VESKAMSG.LOG"))));
      for (const auto& line : walk) {
        const std::string echo = "\n\rVESKA: " + s.text({line});
        EXPECT_TRUE(contains(r.out, echo.substr(0, echo.size() - 1))) << line << "\n" << r.out;
      }
      EXPECT_EQ("", controls(r.out));
      EXPECT_EQ("", controls(r.err));
      EXPECT_FALSE(c.name != c.shown && contains(r.out, c.name)) << "the raw name on the console";
      EXPECT_EQ(listing({file_entry(c.name, kSel, 0644, self())}), snapshot(s.path("spool/out")));
      EXPECT_EQ(kill ? "" : listing({file_entry(c.name, kSel, 0644, self())}),
                snapshot(s.path("spool/in")));
    }
  }
}

// The spool owner's own run over what another may plant among its batch
// files: a name holding a line feed, root's link to one of the owner's
// files under such a name, and a FIFO named as a batch file. The first is
// filtered with its name escaped (in place too, where it is exchanged with
// its output), the link is skipped, and the FIFO is passed over without
// blocking the run.
TEST_F(SpoolUsers, UsersRunOverPlantedNamesLinksAndFifos) {
  struct mode {
    const char* name;
    bool kill;
    bool in_place;  // the output directory is in/ itself
  };
  for (const mode m :
       {mode{"no /K", false, false}, mode{"/K", true, false}, mode{"in place, /K", true, true}}) {
    SCOPED_TRACE(m.name);
    const bool kill = m.kill;
    spool s(user_);
    // An unwanted article behind a batch line too long to hold goes into
    // the user's temporary output as it is read, and is cut back out.
    const std::string long_batch =
        "#! rnews " + std::string(kMaxLineLen + 100, 'B') + " 22\nNewsgroups: x.y\n\nbody\n";
    s.file("spool/in/A\nB.BAG", long_batch + kSel, user_);
    s.file("spool/mine.txt", kSel2, user_);
    s.link("spool/in/L\nK.BAG", s.path("spool/mine.txt"), self());
    const std::string fifo = s.path("spool/in/P.BAG");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    ASSERT_EQ(0, chown(fifo.c_str(), user_.uid, user_.gid));

    run_options o = run_as(user_);
    o.timeout_s = 30;
    lines args = {"in", m.in_place ? "in" : "out", "wanted.txt", "/Q"};
    if (kill) args.push_back("/K");
    run_result r = run_veska_with(args, o);

    EXPECT_EQ(1, r.status);
    lines walk;
    if (m.in_place) {
      walk = {"Input file {in}/A\\x0AB.BAG opened.", "Output bag file {in}/A\\x0AB.BAG opened.",
              "Input & output files A\\x0AB.BAG closed.",
              "1 messages written to output file {in}/A\\x0AB.BAG.",
              "Input file {in}/A\\x0AB.BAG replaced by its output, not deleted."};
    } else {
      walk = copied("A\\x0AB.BAG", kill);
    }
    walk.push_back("Input file {in}/L\\x0AK.BAG skipped: a link to another owner's file.");
    EXPECT_EQ(s.text(walk), s.walk());
    EXPECT_EQ("", controls(read_file(s.path("spool/VESKAMSG.LOG"))));
    lines in = {link_entry("L\nK.BAG", s.path("spool/mine.txt"), self()), "[P.BAG] other\n"};
    if (m.in_place) {
      in.insert(in.begin(), file_entry("A\nB.BAG", kSel, 0644, user_));
    } else {
      EXPECT_EQ(listing({file_entry("A\nB.BAG", kSel, 0644, user_)}),
                snapshot(s.path("spool/out")));
      if (!kill) in.insert(in.begin(), file_entry("A\nB.BAG", long_batch + kSel, 0644, user_));
    }
    EXPECT_EQ(listing(in), snapshot(s.path("spool/in")));
  }
}

// Directories, the wanted list's path and its entries are escaped wherever
// they are shown: the start-up report, the log, the match detail.
TEST(Spool, ControlBytesInPathsAndListEntriesAreEscaped) {
  spool s(self());
  const std::string in = "in\x1b[8m";
  const std::string out = "out\nx";
  const std::string list = "want\r.txt";
  s.dir("spool/" + in, self());
  s.dir("spool/" + out, self());
  s.file("spool/" + list, list_file_text({"\x1b[5ma.b"}), self());
  s.file("spool/" + in + "/A.BAG", kSel, self());

  run_result r = s.run(self(), {"/V", "/K"}, in, out, list);

  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      s.text(
          {"File VESKAMSG.LOG opened.", "Read 1 desired conferences from {spool}/want\\x0D.txt",
           "Input file {spool}/in\\x1B[8m/A.BAG opened.",
           "Output bag file {spool}/out\\x0Ax/A.BAG opened.", "Input & output files A.BAG closed.",
           "1 messages written to output file {spool}/out\\x0Ax/A.BAG.",
           "Input file {spool}/in\\x1B[8m/A.BAG deleted.", "1 total messages copied.",
           "1 messages listing conference \\x1B[5ma.b", "Program terminated normally.  Good-Bye!",
           "VESKA was written by the veska developers."}),
      joined(s.log()));
  EXPECT_EQ("", controls(read_file(s.path("spool/VESKAMSG.LOG"))));
  for (const std::string& shown : {s.text({"\n\r      Input directory: {spool}/in\\x1B[8m "}),
                                   s.text({"\n\r     Output directory: {spool}/out\\x0Ax "}),
                                   s.text({"\n\r    Desired subs list: {spool}/want\\x0D.txt "}),
                                   std::string(" = \\x1B[5ma.b <--match!\n")}) {
    EXPECT_TRUE(contains(r.out, shown.substr(0, shown.size() - 1))) << shown << "\n" << r.out;
  }
  EXPECT_EQ("", controls(r.out));
  EXPECT_FALSE(contains(r.out, out)) << "the raw directory name on the console";
  EXPECT_EQ(listing({file_entry("A.BAG", kSel, 0644, self())}), snapshot(s.path("spool/" + out)));

  // A list that cannot be opened is named escaped as well.
  run_result missing = s.run(self(), {}, in, out, "no\x1bne.txt");

  EXPECT_EQ(255, missing.status);
  const lines msgs = s.log();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(s.text({"ERROR: Cannot open {spool}/no\\x1Bne.txt, cannot continue.  Program "
                    "terminated.",
                    "Program terminated, no files processed."}),
            joined(lines(msgs.end() - 2, msgs.end())));
  EXPECT_EQ("", controls(read_file(s.path("spool/VESKAMSG.LOG"))));
  EXPECT_TRUE(contains(missing.err, "no\\x1Bne.txt")) << missing.err;
  EXPECT_EQ("", controls(missing.err));
}

// The batch line and the Newsgroups line echoed under /V are article text:
// control bytes are escaped, a CR LF line keeps its CR, and the batch
// line's 14 columns count the escaped text.
TEST(Spool, ArticleTextEchoedUnderVerboseIsEscaped) {
  struct echo_case {
    const char* what;
    std::string in;
    std::string shown;
  };
  const echo_case cases[] = {
      {"ESC sequences in a Newsgroups line", "#! rnews 30\nNewsgroups: \x1b[2J\x1b[H,a.b\n\nbody\n",
       "\r\n   #! rnews 30 Newsgroups: \\x1B[2J\\x1B[H,a.b = a.b <--match!"},
      {"a CR LF article keeps its CRs, its OSC sequence is escaped",
       "#! rnews 40\r\nNewsgroups: \x1b]0;owned\x07,a.b,x.y\r\n\r\nbody\r\n",
       "\r\n  #! rnews 40\r Newsgroups: \\x1B]0;owned\\x07,a.b,x.y\r = a.b <--match!"},
      {"DEL is escaped, bytes from 0x80 up are not",
       "#! rnews 27\nNewsgroups: \x7f\x9b"
       "2J,a.b\n\nbody\n",
       "\r\n   #! rnews 27 Newsgroups: \\x7F\x9b"
       "2J,a.b = a.b <--match!"},
      {"a control byte in the batch line widens it past 14 columns",
       "#! rnews 22\x01\nNewsgroups: a.b\n\nbody\n",
       "\r\n#! rnews 22\\x01 Newsgroups: a.b = a.b <--match!"},
  };
  for (const auto& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kill ? ", /K" : ""));
      ASSERT_EQ(c.in.substr(9, 2), std::to_string(c.in.size() - c.in.find('\n') - 1))
          << "the batch line's count";
      spool s(self());
      s.file("spool/in/A.BAG", c.in, self());
      lines opts = {"/V"};
      if (kill) opts.push_back("/K");

      run_result r = s.run(self(), opts);

      EXPECT_EQ(1, r.status);
      EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
      EXPECT_EQ("", controls(r.out));
      EXPECT_EQ(s.text(copied("A.BAG", kill)), s.walk());
      EXPECT_EQ(listing({file_entry("A.BAG", c.in, 0644, self())}), snapshot(s.path("spool/out")));
    }
  }
}

}  // namespace
}  // namespace veska::test

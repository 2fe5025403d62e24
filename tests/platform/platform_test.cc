#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "keys.h"

namespace veska {
namespace {

using test::scoped_temp_dir;
using test::write_file;

// Each case is the bytes of successive reads; "|" marks a moment when
// nothing more was waiting (the keys so far are settled), and the reads
// between two marks came in one take.
TEST(Platform, KeySplitterHandsOutOneKeyAtATime) {
  constexpr int esc = kEscKey;
  constexpr int seq = kSequenceKey;
  struct key_case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<int> keys;
  };
  const key_case cases[] = {
      {"plain keys, one each", {"xy\n", "|"}, {'x', 'y', '\n'}},
      {"a key typed ahead of ESC", {"x\x1b", "|"}, {'x', esc}},
      {"ESC then a key", {"\x1bx", "|"}, {esc, 'x'}},
      {"two ESCs", {"\x1b\x1b", "|"}, {esc, esc}},
      {"arrow keys", {"\x1b[A\x1bOB", "|"}, {seq, seq}},
      {"a key with parameters, then ESC", {"\x1b[1;5C\x1b[15~\x1b", "|"}, {seq, seq, esc}},
      {"a sequence cut by ESC", {"\x1b[1\x1b", "|"}, {seq, esc}},
      {"a sequence cut by a control byte", {"\x1b[1\n", "|"}, {seq, '\n'}},
      {"ESC O then ESC", {"\x1bO\x1b", "|"}, {seq, esc}},
      {"an arrow key split over one take", {"\x1b", "[", "A", "|"}, {seq}},
      {"an ESC read last is ESC", {"\x1b", "|", "[A", "|"}, {esc, '[', 'A'}},
      {"a cut-short sequence read last is one key",
       {"\x1b[1", "|", ";5A", "|"},
       {seq, ';', '5', 'A'}},
      {"ESC O read last is one key", {"\x1bO", "|"}, {seq}},
      {"UTF-8 characters", {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "|"}, {0xe9, 0x20ac, 0x1f600}},
      {"a character split over one take", {"\xe2", "\x82", "\xac", "|"}, {0x20ac}},
      {"a character cut short at the end", {"a\xe2\x82", "|"}, {'a', 0xe2, 0x82}},
      {"stray and malformed bytes",
       {"\x80\xc0\xaf\xed\xa0\x80\xff\xc3\x1b", "|"},
       {0x80, 0xc0, 0xaf, 0xed, 0xa0, 0x80, 0xff, 0xc3, esc}},
      {"nothing unfinished is handed out before it settles", {"x\x1b[1"}, {'x'}},
      {"an endless sequence ends, its rest are keys",
       {"\x1b[" + std::string(70, '1') + "A", "|"},
       {seq, '1', '1', '1', '1', '1', '1', '1', '1', 'A'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_splitter split;
    for (const std::string& r : c.reads) {
      if (r == "|") {
        split.settle();
      } else {
        split.add(r);
      }
    }
    std::vector<int> keys;
    while (split.has_key()) keys.push_back(split.next());
    EXPECT_EQ(c.keys, keys);
    EXPECT_EQ(-1, split.next());
    // Only a case that never settles keeps bytes of a key back.
    EXPECT_EQ(c.reads.back() != "|", split.has_unfinished());
  }
}

TEST(Platform, BatchFileSearchTakesRegularFilesByNameInByteOrder) {
  scoped_temp_dir dir;
  for (const char* name :
       {"b.BAG", "A.bag", "c.Bag", "a.BAG", ".hidden.BAG", "notes.txt", "x.BAGS", "BAG"}) {
    write_file(name, "data");
  }
  test::make_dir("dir.BAG");
  ASSERT_EQ(0, symlink("a.BAG", "link.BAG"));
  ASSERT_EQ(0, symlink("missing", "dangling.BAG"));
  ASSERT_EQ(0, symlink("loop.BAG", "loop.BAG"));
  ASSERT_EQ(0, symlink("dir.BAG", "dirlink.BAG"));
  ASSERT_EQ(0, mkfifo("fifo.BAG", 0644));
  open_result why;
  const int held = hold_dir(dir.path(), why);
  ASSERT_LE(0, held);
  std::vector<std::string> names;
  EXPECT_EQ(search_result::found, find_files(held, "*.BAG", names));
  EXPECT_EQ(std::vector<std::string>({"A.bag", "a.BAG", "b.BAG", "c.Bag", "link.BAG"}), names);
  close(held);
  // No directory there, or a file in its place, is missing.
  for (const char* missing : {"/missing", "/a.BAG"}) {
    EXPECT_EQ(-1, hold_dir(dir.path() + missing, why));
    EXPECT_EQ(open_result::missing, why);
  }
}

TEST(Platform, JoinPathAvoidsADoubledSlashAtTheRoot) {
  EXPECT_EQ("/x.BAG", join_path("/", "x.BAG"));
  EXPECT_EQ("/in/x.BAG", join_path("/in", "x.BAG"));
}

TEST(Platform, NewFilesTakeTheUmask) {
  scoped_temp_dir dir;
  mode_t old = umask(027);
  int fd = create_temp_file(kWorkDir, ".veska-1-1.tmp", 0666);
  int narrow = create_temp_file(kWorkDir, ".veska-1-2.tmp", 0604);
  int log = open_log_file("log");
  umask(old);
  clear_pending_temp();
  ASSERT_GE(fd, 0);
  ASSERT_GE(narrow, 0);
  EXPECT_EQ(-1, create_temp_file(kWorkDir, ".veska-1-1.tmp", 0666));  // never an existing file
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, fstat(narrow, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  close(narrow);
  ASSERT_EQ(0, fstat(log, &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  close(fd);
  close(log);
}

TEST(Platform, FileStateTellsAChangedFile) {
  scoped_temp_dir dir;
  write_file("f", "abc");
  int fd = open_read("f");
  file_id by_fd, by_name;
  ASSERT_TRUE(file_state(fd, by_fd));
  ASSERT_TRUE(name_state(kWorkDir, "f", by_name));
  EXPECT_TRUE(by_fd.same_state(by_name));
  EXPECT_EQ(3, by_fd.size);

  // Appended to: the same file in another state.
  write_file("g", "abcd");
  ASSERT_EQ(0, rename("g", "f"));
  ASSERT_TRUE(name_state(kWorkDir, "f", by_name));
  EXPECT_FALSE(by_fd.same_file(by_name));
  close(fd);
  EXPECT_FALSE(file_state(fd, by_fd));
  EXPECT_FALSE(name_state(kWorkDir, "missing", by_name));
  EXPECT_EQ(ENOENT, last_error());
}

// A read lease tells of every writer. While breaks are not held, a writer
// is let in at once and the break is noted; while they are held, a writer
// waits and the lease shows the break under way. Either way the lease is
// no longer intact, and giving it up lets every writer in.
TEST(Platform, ReadLeaseTellsOfWritersHeldOffOrNot) {
  struct writer_case {
    const char* what;
    bool held;
    int (*write)(const char* path);  // the writer's step; its result >= 0 when let in
  };
  const writer_case cases[] = {
      {"no writer", true, nullptr},
      {"opened for appending", false,
       [](const char* p) { return open(p, O_WRONLY | O_APPEND | O_CLOEXEC); }},
      {"truncated", false, [](const char* p) { return truncate(p, 1); }},
      {"opened while held", true,
       [](const char* p) { return open(p, O_WRONLY | O_NONBLOCK | O_CLOEXEC); }},
  };
  start_session();  // the handler of lease breaks
  for (const writer_case& wc : cases) {
    SCOPED_TRACE(wc.what);
    scoped_temp_dir dir;
    write_file("f", "#! rnews 1\n");
    const int fd = open_read("f");
    ASSERT_LE(0, fd);
    const lease_result taken = take_read_lease(fd);
    if (taken == lease_result::unavailable) {
      close(fd);
      end_session();
      GTEST_SKIP() << "no read lease on this file system or for this user";
    }
    ASSERT_EQ(lease_result::taken, taken);
    if (wc.held) hold_lease_breaks();
    if (wc.write != nullptr) {
      const auto start = std::chrono::steady_clock::now();
      const int r = wc.write("f");
      // Let in at once (far sooner than the system's lease-break-time), or
      // turned away while breaks are held.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(!wc.held, r >= 0) << strerror(errno);
      if (r > 0) close(r);
    }
    EXPECT_EQ(wc.write == nullptr, lease_intact(fd));
    drop_lease(fd);
    EXPECT_FALSE(lease_intact(fd)) << "no lease left";
    const int w = open("f", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LE(0, w) << "a writer after the lease is given up";
    if (w >= 0) close(w);
    close(fd);
  }

  // A file open for writing when its turn comes gives no lease.
  scoped_temp_dir dir;
  write_file("f", "#! rnews 1\n");
  const int w = open("f", O_WRONLY | O_CLOEXEC);
  const int fd = open_read("f");
  EXPECT_EQ(lease_result::busy, take_read_lease(fd));
  EXPECT_FALSE(lease_intact(fd));
  close(fd);
  close(w);

  // Leases on files open at once, as workers hold them: a writer of one
  // breaks that one alone, and is let in at once.
  write_file("g", "#! rnews 1\n");
  write_file("h", "#! rnews 1\n");
  const int g = open_read("g");
  const int h = open_read("h");
  ASSERT_EQ(lease_result::taken, take_read_lease(g));
  ASSERT_EQ(lease_result::taken, take_read_lease(h));
  const auto start = std::chrono::steady_clock::now();
  const int gw = open("g", O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_LE(0, gw) << strerror(errno);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  if (gw >= 0) close(gw);
  hold_lease_breaks();
  EXPECT_FALSE(lease_intact(g)) << "the file a writer opened";
  EXPECT_TRUE(lease_intact(h)) << "the other file";
  drop_lease(g);
  drop_lease(h);
  close(g);
  close(h);
  end_session();
}

// A temporary file is registered and locked from its creation; a sweep
// removes only those nobody holds, as a killed run leaves them.
TEST(Platform, SweepRemovesOnlyUnlockedTemporaryFiles) {
  scoped_temp_dir dir;
  open_result why;
  const int held = hold_dir(dir.path(), why);
  ASSERT_LE(0, held);
  const int live = create_temp_file(held, ".veska-12-0.tmp", 0666);
  ASSERT_LE(0, live);
  EXPECT_EQ(-1, create_temp_file(held, ".veska-12-0.tmp", 0666));
  EXPECT_EQ(EEXIST, last_error());
  clear_pending_temp();
  for (const char* name : {".veska-13-1.tmp", ".veska-x-1.tmp", ".veska-13.tmp", "a.tmp"}) {
    write_file(name, "left behind");
  }
  std::vector<stale_temp> found;
  ASSERT_TRUE(remove_stale_temps(held, found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(".veska-13-1.tmp", found[0].name);
  EXPECT_EQ(stale_outcome::removed, found[0].what);
  EXPECT_EQ(
      std::vector<std::string>({".veska-12-0.tmp", ".veska-13.tmp", ".veska-x-1.tmp", "a.tmp"}),
      test::list_dir(dir.path()));

  // Its writer gone, the live one is left behind in turn.
  close(live);
  ASSERT_TRUE(remove_stale_temps(held, found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(".veska-12-0.tmp", found[0].name);
  close(held);
}

// The names of a directory with the bytes of each file.
std::map<std::string, std::string> dir_files(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const std::string& name : test::list_dir(dir)) m[name] = test::read_file(dir + "/" + name);
  return m;
}

void append_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Both renames that a file system may refuse leave every name in place
// when they fail: an exchange with a name that is missing, and a rename
// to a name that is taken.
TEST(Platform, ExchangeAndRenameIfFreeLeaveNoNameMissing) {
  struct rename_case {
    const char* what;
    bool exchange;  // else rename_if_free("a", "b")
    bool b_there;
    rename_result result;
    int err;
    std::map<std::string, std::string> after;
  };
  const rename_case cases[] = {
      {"an exchange", true, true, rename_result::done, 0, {{"a", "B"}, {"b", "A"}}},
      {"an exchange with a missing name", true, false, rename_result::failed, ENOENT, {{"a", "A"}}},
      {"a rename to a free name", false, false, rename_result::done, 0, {{"b", "A"}}},
      {"a rename to a taken name",
       false,
       true,
       rename_result::failed,
       EEXIST,
       {{"a", "A"}, {"b", "B"}}},
  };
  for (const rename_case& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir dir;
    write_file("a", "A");
    if (c.b_there) write_file("b", "B");
    open_result why;
    const int held = hold_dir(dir.path(), why);
    ASSERT_LE(0, held);
    const rename_result r =
        c.exchange ? exchange_files(held, "a", "b") : rename_if_free(held, "a", "b");
    const int err = last_error();
    close(held);
    ASSERT_NE(rename_result::unsupported, r) << "this file system refuses such renames";
    EXPECT_EQ(c.result, r);
    if (c.err != 0) {
      EXPECT_EQ(c.err, err);
    }
    EXPECT_EQ(c.after, dir_files(dir.path()));
  }
}

// A set-aside name records the file read and keeps its own name last; a
// name too long to record so has none. No batch file search matches one.
TEST(Platform, SetAsideNameRecordsTheInputAndIsNeverSearched) {
  file_id id;
  id.ino = 12;
  id.size = 345;
  id.mtime_ns = -1;  // before 1970
  EXPECT_EQ(".veska-12-345-18446744073709551615-0-A.BAG", set_aside_name("A.BAG", id, 0));
  EXPECT_EQ(".veska-12-345-18446744073709551615-67-A.BAG", set_aside_name("A.BAG", id, 67));
  EXPECT_EQ("", set_aside_name(std::string(250, 'x') + ".BAG", id, 0));
  EXPECT_EQ("", set_aside_name(".hidden.BAG", id, 0));

  scoped_temp_dir dir;
  write_file(set_aside_name("A.BAG", id, 0), "data");
  open_result why;
  const int held = hold_dir(dir.path(), why);
  ASSERT_LE(0, held);
  std::vector<std::string> names;
  EXPECT_EQ(search_result::found, find_files(held, "*.BAG", names));
  EXPECT_TRUE(names.empty());
  close(held);
}

// An input is held only while its name still names the file that was read
// and no writer holds a lock on it; a symbolic link is not held, as the
// file it names outlives it. A held input shows as locked to any other
// open file description.
TEST(Platform, HoldInputTakesOnlyTheFileRead) {
  enum change { none, replaced, removed, linked, write_locked };
  struct hold_case {
    const char* what;
    change c;
    hold_result result;
  };
  const hold_case cases[] = {
      {"the file read", none, hold_result::held},
      {"another file under its name", replaced, hold_result::other_file},
      {"its name gone", removed, hold_result::other_file},
      {"a symbolic link", linked, hold_result::not_plain},
      {"locked by a writer", write_locked, hold_result::other_file},
  };
  for (const hold_case& hc : cases) {
    SCOPED_TRACE(hc.what);
    scoped_temp_dir dir;
    write_file("f", "#! rnews 1\n");
    file_id read;
    ASSERT_TRUE(name_state(kWorkDir, "f", read));
    int writer = -1;
    struct flock lk {};
    lk.l_whence = SEEK_SET;
    switch (hc.c) {
      case none:
        break;
      case replaced:
        write_file("g", "other");
        ASSERT_EQ(0, rename("g", "f"));
        break;
      case removed:
        ASSERT_EQ(0, unlink("f"));
        break;
      case linked:
        ASSERT_EQ(0, rename("f", "target"));
        ASSERT_EQ(0, symlink("target", "f"));
        break;
      case write_locked:
        writer = open("f", O_RDWR | O_CLOEXEC);
        lk.l_type = F_WRLCK;
        ASSERT_EQ(0, fcntl(writer, F_OFD_SETLK, &lk));
        break;
    }
    hold_result why;
    const int fd = hold_input(kWorkDir, "f", read, why);
    EXPECT_EQ(hc.result, why);
    EXPECT_EQ(hc.result == hold_result::held, fd >= 0);
    if (fd >= 0) {
      const int other = open("f", O_RDONLY | O_CLOEXEC);
      lk.l_type = F_WRLCK;
      ASSERT_EQ(0, fcntl(other, F_OFD_GETLK, &lk));
      EXPECT_EQ(F_RDLCK, lk.l_type) << "the hold shows as a lock";
      close(other);
      close(fd);
    }
    if (writer >= 0) close(writer);
  }
}

// What a sweep does with each kind of set-aside file a killed run can
// leave: "in" is the input's bytes as read, "out" its output's.
TEST(Platform, SweepSettlesSetAsideFiles) {
  enum where { nowhere, at_name, at_aside };
  enum change {
    none,
    appended,
    open_for_writing,
    name_taken,
    held_by_a_run,
    unrecorded,
    others_output,  // appended to, and the output under its name another owner's
  };
  struct sweep_case {
    const char* what;
    where input;   // the input read
    where output;  // its output, recorded in the name (nowhere: none)
    change c;
    std::vector<stale_outcome> outcomes;
    std::map<std::string, std::string> after;  // with "A" for the set-aside name
  };
  const sweep_case cases[] = {
      {"/K: the input as read", at_aside, nowhere, none, {stale_outcome::removed}, {}},
      {"/K: the input appended to",
       at_aside,
       nowhere,
       appended,
       {stale_outcome::put_back},
       {{"N.BAG", "in+more"}}},
      {"/K: the input open for writing",
       at_aside,
       nowhere,
       open_for_writing,
       {stale_outcome::put_back},
       {{"N.BAG", "in"}}},
      {"/K: the input appended to, its name taken",
       at_aside,
       nowhere,
       name_taken,
       {stale_outcome::not_put_back},
       {{"A", "in+more"}, {"N.BAG", "new"}}},
      {"in place, exchanged: the input as read",
       at_aside,
       at_name,
       none,
       {stale_outcome::removed},
       {{"N.BAG", "out"}}},
      {"in place, exchanged: the input appended to",
       at_aside,
       at_name,
       appended,
       {stale_outcome::put_back},
       {{"N.BAG", "in+more"}}},
      // A name anyone may plant records another owner's file as the output:
      // nothing is exchanged, and that file stays.
      {"in place, exchanged: the input appended to, the output another owner's",
       at_aside,
       at_name,
       others_output,
       {stale_outcome::not_put_back},
       {{"A", "in+more"}, {"N.BAG", "out"}}},
      {"in place, not exchanged: the output",
       at_name,
       at_aside,
       none,
       {stale_outcome::removed},
       {{"N.BAG", "in"}}},
      {"held by a live run", at_aside, nowhere, held_by_a_run, {}, {{"A", "in"}}},
      {"a file the name does not record", at_aside, nowhere, unrecorded, {}, {{"A", "a copy"}}},
  };
  start_session();  // the handler of lease breaks
  bool leases = false;
  {
    scoped_temp_dir dir;
    write_file("f", "x");
    const int fd = open_read("f");
    leases = take_read_lease(fd) == lease_result::taken;
    drop_lease(fd);
    close(fd);
  }
  for (const sweep_case& sc : cases) {
    SCOPED_TRACE(sc.what);
    if (sc.c == open_for_writing && !leases) {
      std::cout << "  [ SKIPPED ] " << sc.what << ": no read lease here\n";
      continue;
    }
    if (sc.c == others_output && geteuid() != 0) {
      std::cout << "  [ SKIPPED ] " << sc.what << ": only root gives a file away\n";
      continue;
    }
    scoped_temp_dir dir;
    write_file("in.tmp", "in");
    file_id in_id, out_id;
    ASSERT_TRUE(name_state(kWorkDir, "in.tmp", in_id));
    if (sc.output != nowhere) {
      write_file("out.tmp", "out");
      ASSERT_TRUE(name_state(kWorkDir, "out.tmp", out_id));
    }
    const std::string aside = set_aside_name("N.BAG", in_id, sc.output != nowhere ? out_id.ino : 0);
    ASSERT_EQ(0, rename("in.tmp", sc.input == at_aside ? aside.c_str() : "N.BAG"));
    if (sc.output != nowhere) {
      ASSERT_EQ(0, rename("out.tmp", sc.output == at_aside ? aside.c_str() : "N.BAG"));
    }
    int other = -1;
    switch (sc.c) {
      case none:
        break;
      case name_taken:
        write_file("N.BAG", "new");
        [[fallthrough]];
      case others_output:
        if (sc.c == others_output) {
          ASSERT_EQ(0, chown("N.BAG", 65534, 65534));
        }
        [[fallthrough]];
      case appended:
        append_file(aside, "+more");
        break;
      case open_for_writing:
        other = open(aside.c_str(), O_WRONLY | O_CLOEXEC);
        break;
      case held_by_a_run: {
        hold_result why;
        other = hold_input(kWorkDir, aside, in_id, why);
        break;
      }
      case unrecorded:
        write_file("copy", "a copy");
        ASSERT_EQ(0, rename("copy", aside.c_str()));
        break;
    }
    if (sc.c == open_for_writing || sc.c == held_by_a_run) {
      ASSERT_LE(0, other);
    }
    open_result why;
    const int held = hold_dir(dir.path(), why);
    ASSERT_LE(0, held);
    std::vector<stale_temp> found;
    EXPECT_TRUE(remove_stale_temps(held, found));
    close(held);
    if (other >= 0) close(other);

    std::vector<stale_outcome> outcomes;
    for (const stale_temp& t : found) {
      outcomes.push_back(t.what);
      EXPECT_EQ(aside, t.name);
    }
    EXPECT_EQ(sc.outcomes, outcomes);
    std::map<std::string, std::string> after;
    for (const auto& [name, bytes] : sc.after) after[name == "A" ? aside : name] = bytes;
    EXPECT_EQ(after, dir_files(dir.path()));
  }
  end_session();
}

// The rule for a final symbolic link, from the effective user's side: a
// link is followed when the user owns it, or when its owner also owns what
// it names; a link of another owner never makes a file.
TEST(Platform, LinksAreFollowedOnlyWhereTheyCannotCrossAnOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other owners needs root";
  scoped_temp_dir dir;
  const uid_t me = geteuid(), other = 1, third = 2;
  write_file("mine.BAG", "mine");
  write_file("theirs.BAG", "theirs");
  ASSERT_EQ(0, chown("theirs.BAG", other, other));
  struct link_case {
    const char* what;
    const char* target;
    uid_t link_owner;
    bool followed;
  };
  const link_case cases[] = {
      {"own link to own file", "mine.BAG", me, true},
      {"own link to another's file", "theirs.BAG", me, true},
      {"another's link to that owner's file", "theirs.BAG", other, true},
      {"another's link to my file", "mine.BAG", other, false},
      {"another's link to a third owner's file", "theirs.BAG", third, false},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("X.BAG");
    ASSERT_EQ(0, symlink(c.target, "X.BAG"));
    ASSERT_EQ(0, lchown("X.BAG", c.link_owner, c.link_owner));
    open_result why;
    const int fd = open_input(kWorkDir, "X.BAG", why);
    EXPECT_EQ(c.followed, fd >= 0);
    EXPECT_EQ(c.followed ? open_result::opened : open_result::link_refused, why);
    if (fd >= 0) close(fd);
  }

  // The log: a refused link is ELOOP; another owner's dangling link makes
  // no file where it points.
  ::unlink("VESKAMSG.LOG");
  ASSERT_EQ(0, symlink("mine.BAG", "VESKAMSG.LOG"));
  ASSERT_EQ(0, lchown("VESKAMSG.LOG", other, other));
  EXPECT_EQ(-1, open_log_file("VESKAMSG.LOG"));
  EXPECT_EQ(ELOOP, last_error());
  ::unlink("VESKAMSG.LOG");
  ASSERT_EQ(0, symlink("made.txt", "VESKAMSG.LOG"));
  ASSERT_EQ(0, lchown("VESKAMSG.LOG", other, other));
  EXPECT_EQ(-1, open_log_file("VESKAMSG.LOG"));
  EXPECT_FALSE(test::file_exists("made.txt"));
  // One's own dangling link makes its file, as following it always has.
  ASSERT_EQ(0, lchown("VESKAMSG.LOG", me, me));
  const int log = open_log_file("VESKAMSG.LOG");
  EXPECT_LE(0, log);
  EXPECT_TRUE(test::file_exists("made.txt"));
  close(log);

  // The last part of a directory path follows the same rule.
  test::make_dir("spool");
  ASSERT_EQ(0, symlink("spool", "spool-link"));
  ASSERT_EQ(0, lchown("spool-link", other, other));
  open_result why;
  EXPECT_EQ(-1, hold_dir(dir.path() + "/spool-link", why));
  EXPECT_EQ(open_result::link_refused, why);
  ASSERT_EQ(0, chown("spool", other, other));
  const int held = hold_dir(dir.path() + "/spool-link", why);
  EXPECT_LE(0, held);
  close(held);
}

}  // namespace
}  // namespace veska

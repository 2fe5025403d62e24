#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"

namespace veska {
namespace {

using test::scoped_temp_dir;
using test::write_file;

TEST(Platform, BatchFileSearchTakesRegularFilesByNameInByteOrder) {
  scoped_temp_dir dir;
  for (const char* name :
       {"b.BAG", "A.bag", "c.Bag", "a.BAG", ".hidden.BAG", "notes.txt", "x.BAGS", "BAG"}) {
    write_file(name, "data");
  }
  test::make_dir("dir.BAG");
  ASSERT_EQ(0, symlink("a.BAG", "link.BAG"));
  ASSERT_EQ(0, symlink("missing", "dangling.BAG"));
  ASSERT_EQ(0, symlink("dir.BAG", "dirlink.BAG"));
  ASSERT_EQ(0, mkfifo("fifo.BAG", 0644));
  EXPECT_EQ(std::vector<std::string>({"A.bag", "a.BAG", "b.BAG", "c.Bag", "link.BAG"}),
            find_files(dir.path() + "/*.BAG"));
  EXPECT_EQ(std::vector<std::string>(), find_files(dir.path() + "/missing/*.BAG"));
  EXPECT_EQ(std::vector<std::string>(), find_files(dir.path() + "/a.BAG/*.BAG"));
}

TEST(Platform, JoinPathAvoidsADoubledSlashAtTheRoot) {
  EXPECT_EQ("/x.BAG", join_path("/", "x.BAG"));
  EXPECT_EQ("/in/x.BAG", join_path("/in", "x.BAG"));
}

TEST(Platform, NewFilesTakeTheUmask) {
  scoped_temp_dir dir;
  mode_t old = umask(027);
  int fd = open_new("new.tmp");
  int log = open_append("log");
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, open_new("new.tmp"));  // never an existing file
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, fstat(log, &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  close(fd);
  close(log);
}

TEST(Platform, EndOfFileTestComparesPositionWithLength) {
  scoped_temp_dir dir;
  write_file("f", "abc");
  int fd = open_read("f");
  EXPECT_FALSE(at_file_end(fd));
  char buf[8];
  EXPECT_EQ(3, read_block(fd, buf, sizeof buf));
  EXPECT_TRUE(at_file_end(fd));
  close(fd);
  EXPECT_TRUE(at_file_end(fd));  // a handle that is not open counts as at its end
  EXPECT_EQ(-1, file_length(fd));
}

}  // namespace
}  // namespace veska

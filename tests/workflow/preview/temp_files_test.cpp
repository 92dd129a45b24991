/*
 * Tests TempFolder, a process-wide folder under $TMPDIR, and CTempPathNameSignle, which holds one
 * file there at a time. The fixture points $TMPDIR at a fresh base and calls Remove, so each
 * test's first use builds a new folder there. The tests check modes and names, that a new Create
 * deletes the holder's previous file, that planted links are passed over, that Remove lets a later
 * use rebuild, that a forked child removes only its own folder, and that a missing $TMPDIR makes
 * Create return -1.
 */
#include "workflow/preview/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace cr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own $TMPDIR and a fresh private folder in it.
class TempFilesTest : public ::testing::Test {
 protected:
  TempFilesTest() {
    char pattern[] = "/tmp/cr-tempfiles-test-XXXXXX";
    base_ = ::mkdtemp(pattern);
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (base_.string() + "/").c_str(), 1);
    // Called after setenv, so the singleton drops an earlier test's folder and builds its next one
    // under this base.
    TempFolder::Get().Remove();
  }
  ~TempFilesTest() override {
    TempFolder::Get().SetNameSource({});
    TempFolder::Get().Remove();
    // An empty saved value means $TMPDIR is unset again, whether it was unset or empty before.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(base_);
  }

  std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path base_;
  std::string old_tmpdir_;
};

TEST_F(TempFilesTest, FilesLiveInAPrivateFolderAndGoWhenAskedAgainOrDestroyed) {
  TempFolder& folder = TempFolder::Get();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.path().parent_path(), base_);  // trailing '/' of $TMPDIR dropped
  struct stat st {};
  ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path first;
  {
    // Until Create the holder has fd -1 and an empty path.
    CTempPathNameSignle holder;
    EXPECT_EQ(holder.fd(), -1);
    EXPECT_TRUE(holder.path().empty());
    const int fd = holder.Create();
    ASSERT_GE(fd, 0);
    first = holder.path();
    EXPECT_EQ(first.parent_path(), folder.path());
    // Names are "`!@" plus six more characters, nine in all.
    EXPECT_EQ(first.filename().string().substr(0, 3), "`!@");
    EXPECT_EQ(first.filename().string().size(), 9u);
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // Written and read back through the descriptor.
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    char back[3] = {};
    ASSERT_EQ(::pread(fd, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");

    ASSERT_GE(holder.Create(), 0);  // asked again: the first file goes
    EXPECT_FALSE(fs::exists(first));
    EXPECT_NE(holder.path(), first);
    EXPECT_EQ(Entries(folder.path()).size(), 1u);
    first = holder.path();
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(Entries(folder.path()).empty());
}

TEST_F(TempFilesTest, HoldersNeverDeleteEachOthersFiles) {
  CTempPathNameSignle preview;
  CTempPathNameSignle thumbnails;
  ASSERT_GE(preview.Create(), 0);
  const fs::path shown = preview.path();
  for (int i = 0; i < 5; ++i) ASSERT_GE(thumbnails.Create(), 0);
  // Release deletes only the calling holder's current file, so the thumbnails holder leaves
  // nothing and the preview file is the one entry.
  thumbnails.Release();
  thumbnails.Release();  // nothing left: no effect
  EXPECT_TRUE(fs::exists(shown));
  EXPECT_EQ(Entries(TempFolder::Get().path()).size(), 1u);
}

TEST_F(TempFilesTest, APlantedLinkAtTheNextNameIsNeverWrittenThrough) {
  const fs::path folder = TempFolder::Get().path();
  const fs::path victim = base_ / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, folder / "`!@AAAAAA");
  fs::create_symlink(base_ / "nowhere", folder / "`!@BBBBBB");  // dangling
  // The names cycle through a link to victim, a dangling link, a name with "../" and then a free
  // name; Create must pass over the first three.
  std::vector<std::string> names = {"`!@AAAAAA", "`!@BBBBBB", "../escape", "`!@CCCCCC"};
  size_t next = 0;
  TempFolder::Get().SetNameSource([&] { return names[next++ % names.size()]; });

  CTempPathNameSignle holder;
  const int fd = holder.Create();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(holder.path(), folder / "`!@CCCCCC");
  ASSERT_EQ(::write(fd, "recovered", 9), 9);
  holder.Release();

  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
  EXPECT_FALSE(fs::exists(base_ / "escape"));

  // Every name taken: no file after the tries, -1.
  TempFolder::Get().SetNameSource([] { return std::string("`!@AAAAAA"); });
  EXPECT_EQ(holder.Create(), -1);
  EXPECT_TRUE(holder.path().empty());
}

TEST_F(TempFilesTest, RemoveEmptiesTheFolderAndALaterUseMakesANewOne) {
  CTempPathNameSignle a;
  CTempPathNameSignle b;
  ASSERT_GE(a.Create(), 0);
  ASSERT_GE(b.Create(), 0);
  const fs::path old_folder = TempFolder::Get().path();
  // Deletes the folder even while holders own files in it; a's Release then makes nothing, and b's
  // next Create builds a folder with a new path.
  TempFolder::Get().Remove();
  EXPECT_FALSE(fs::exists(old_folder));
  a.Release();  // the folder is gone: nothing made again for this
  EXPECT_TRUE(Entries(base_).empty());
  ASSERT_GE(b.Create(), 0);
  EXPECT_NE(TempFolder::Get().path(), old_folder);
  EXPECT_TRUE(fs::exists(b.path()));
}

TEST_F(TempFilesTest, AChildThatExitsRemovesItsOwnFolderNeverItsParents) {
  CTempPathNameSignle parent_file;
  ASSERT_GE(parent_file.Create(), 0);
  const fs::path parent_folder = TempFolder::Get().path();
  // Flushes stdio before fork so buffered output is not written twice.
  fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes a file of its own in a folder of its own, then exits
    // normally (the exit handlers run).
    CTempPathNameSignle mine;
    const bool own = mine.Create() >= 0 && TempFolder::Get().path() != parent_folder;
    // std::exit runs the exit handlers that remove the child's folder; code 3 reports a failed
    // Create or a reused parent folder.
    std::exit(own ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(parent_file.path()));
  // Only the parent's folder is left under $TMPDIR.
  EXPECT_EQ(Entries(base_), std::vector<std::string>{parent_folder.filename().string()});
}

TEST_F(TempFilesTest, AnUnusableTempDirFailsCleanly) {
  ::setenv("TMPDIR", (base_ / "missing").c_str(), 1);
  // After Remove the singleton looks under a $TMPDIR that does not exist and reports not ok.
  TempFolder::Get().Remove();
  EXPECT_FALSE(TempFolder::Get().ok());
  CTempPathNameSignle holder;
  EXPECT_EQ(holder.Create(), -1);
  EXPECT_EQ(holder.fd(), -1);
}

}  // namespace
}  // namespace cr

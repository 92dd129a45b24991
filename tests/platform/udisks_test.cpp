// Asking UDisks2 for a disk: which failed opens are retried through it, that a
// descriptor handed over is kept only when it can only read, what the user is
// told for each answer, and that a missing system bus is "not available".
// The whole road through real services is tests/scripts/udisks_access.sh.

#include "platform/udisks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/read_only_file.h"
#include "tests/common/other_user.h"

namespace cr::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a per-process temp folder holding a 1024-byte file, and the UDisks policy is
// saved before the test and restored after it. Tests change the policy through SetUdisksPolicy, so
// without the restore a change would carry over into the next test.
class UdisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetUdisksPolicy();
    // The pid in the folder name keeps test processes that run at the same time from sharing a
    // folder.
    dir_ = fs::temp_directory_path() / ("cr_udisks_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "img.bin").string();
    std::ofstream(file_, std::ios::binary) << std::string(1024, 'x');
  }
  void TearDown() override {
    SetUdisksPolicy(saved_);
    fs::remove_all(dir_);
  }
  UdisksPolicy saved_;
  fs::path dir_;
  std::string file_;
};

// Each case opens the file or the folder with its flags and hands the descriptor to Adopt. Only a
// read-only regular file is expected to be kept. A writable or write-only file is refused with
// EACCES, and a folder with EISDIR.
TEST_F(UdisksTest, AdoptKeepsOnlyReadOnlyFilesAndDevices) {
  struct Case {
    const char* what;
    int flags;
    bool directory;
    bool kept;
    int error;
  };
  const Case cases[] = {
      {"read-only file", O_RDONLY, false, true, 0},
      {"writable file", O_RDWR, false, false, EACCES},
      {"write-only file", O_WRONLY, false, false, EACCES},
      {"folder", O_RDONLY | O_DIRECTORY, true, false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(c.directory ? dir_.c_str() : file_.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    ReadOnlyFile f;
    EXPECT_EQ(f.Adopt(fd), c.kept);
    EXPECT_EQ(f.IsOpen(), c.kept);
    EXPECT_EQ(f.Error(), c.error);
    if (c.kept) {
      EXPECT_EQ(f.Size().value(), 1024u);
      // A kept descriptor is expected to carry close-on-exec, so it is not handed on to programs
      // the process starts.
      EXPECT_NE(::fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      // A refused descriptor is closed, not leaked.
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
      // fcntl on a closed descriptor fails with EBADF, which shows that Adopt closed the refused
      // one itself.
      EXPECT_EQ(errno, EBADF);
    }
  }
  // A pipe is neither a file nor a device.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ReadOnlyFile f;
  // The read end of a pipe is refused with ENODEV. Only the write end is closed by the test.
  EXPECT_FALSE(f.Adopt(p[0]));
  EXPECT_EQ(f.Error(), ENODEV);
  ::close(p[1]);
}

// The cases expect a retry through UDisks only for a block device, only after EACCES or EPERM, and
// only when not running as root. The policy is cleared first so that earlier settings play no
// part.
TEST_F(UdisksTest, OnlyRefusedBlockDevicesOfAUserAreAskedFor) {
  // /dev/loop-control is a character device; a block device is needed for
  // the positive case and is only had where the machine has one.
  SetUdisksPolicy({});
  EXPECT_FALSE(MayAskUdisks(file_, EACCES)) << "an image file is never asked for";
  EXPECT_FALSE(MayAskUdisks("/dev/null", EACCES)) << "a character device is never asked for";
  std::string block;
  // The candidates are probed in order and the first that exists as a block device is used. A
  // machine with none skips the positive cases.
  for (const char* candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
      block = candidate;
      break;
    }
  }
  if (block.empty()) GTEST_SKIP() << "no block device on this machine";
  EXPECT_FALSE(MayAskUdisks(block, ENOENT));
  EXPECT_FALSE(MayAskUdisks(block, EBUSY));
  EXPECT_EQ(MayAskUdisks(block, EACCES), ::geteuid() != 0) << "root opens directly or not at all";
  EXPECT_EQ(MayAskUdisks(block, EPERM), ::geteuid() != 0);
  // RunAsOtherUser makes the check under another user id, so the non-root answer is also seen when
  // the tests run as root.
  if (cr::test::CanActAsOtherUser()) {
    EXPECT_TRUE(cr::test::RunAsOtherUser([&] { return MayAskUdisks(block, EACCES); }))
        << "a user asks";
  }
  // Turning the policy off must win even for the case that is asked for above.
  SetUdisksPolicy({.enabled = false});
  EXPECT_FALSE(MayAskUdisks(block, EACCES)) << "--no-udisks";
}

TEST_F(UdisksTest, EachAnswerIsOneLineWithWhatToDo) {
  struct Case {
    UdisksStatus status;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {UdisksStatus::kNeedsPassword, "", "cannot open /dev/sdb: needs your password"},
      {UdisksStatus::kRefused, "Not authorized to perform operation",
       "cannot open /dev/sdb: UDisks2 refused access (Not authorized to perform operation): run "
       "with sudo"},
      {UdisksStatus::kUnavailable, "",
       "cannot open /dev/sdb: Permission denied, and UDisks2 is not there to ask: run with sudo, "
       "or install udisks2"},
      {UdisksStatus::kFailed, "No such device",
       "cannot open /dev/sdb: Permission denied; UDisks2 could not open"},
  };
  for (const auto& c : cases) {
    const std::string line = UdisksAdvice("/dev/sdb", EACCES, {c.status, c.message});
    // rfind(expected, 0) == 0 is a prefix check: the line must begin with the expected text and
    // may add more after it, but never a second line.
    EXPECT_EQ(line.rfind(c.expected, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // An errno other than a permission error gives only the plain system message, with no mention of
  // UDisks. An open that succeeded gives an empty line.
  EXPECT_EQ(UdisksAdvice("/dev/sdb", ENOENT, {}),
            "cannot open /dev/sdb: No such file or directory");
  EXPECT_EQ(UdisksAdvice("/dev/sdb", EACCES, {UdisksStatus::kOpened, ""}), "");
}

// QuietUdisks is a scoped guard that stops prompts on the current thread only. When the nested
// guard ends, prompts stay off while the outer one lives. Another thread still may prompt, and the
// global policy is read again once all guards are gone.
TEST_F(UdisksTest, ListsAskQuietlyOnTheirOwnThreadOnly) {
  SetUdisksPolicy({.prompt = true});
  EXPECT_TRUE(UdisksMayPrompt());
  {
    QuietUdisks list;
    EXPECT_FALSE(UdisksMayPrompt());
    {
      QuietUdisks nested;
      EXPECT_FALSE(UdisksMayPrompt());
    }
    EXPECT_FALSE(UdisksMayPrompt()) << "the outer list is still running";
    bool other_thread = false;
    std::thread([&] { other_thread = UdisksMayPrompt(); }).join();
    EXPECT_TRUE(other_thread);
  }
  EXPECT_TRUE(UdisksMayPrompt());
  SetUdisksPolicy({.prompt = false});
  EXPECT_FALSE(UdisksMayPrompt());
}

TEST_F(UdisksTest, NoSystemBusIsUnavailableAndOpensNothing) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The old value is copied, because the pointer from getenv may not stay valid once setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  // The address names a socket path inside the test folder that is never created, so connecting to
  // the system bus fails.
  const std::string address = "unix:path=" + (dir_ / "no-bus-here").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  ReadOnlyFile f;
  const UdisksReply reply = OpenThroughUdisks("/dev/sdb", false, &f);
  // The variable is restored right after the one call that needs it, before any check, so later
  // tests see the original value.
  if (old) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  EXPECT_EQ(reply.status, UdisksStatus::kUnavailable) << reply.message;
  EXPECT_FALSE(f.IsOpen());
  EXPECT_NE(UdisksAdvice("/dev/sdb", EACCES, reply).find("install udisks2"), std::string::npos);
}

}  // namespace
}  // namespace cr::platform

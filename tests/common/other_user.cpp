/*
 * Forks children that switch to uid and gid kOtherUser to run test code as another user.
 * RunAsOtherUser waits for a one-shot child and reports whether it exited with 0. OtherUserProcess
 * keeps its child alive: a ready pipe tells the parent whether setup succeeded, and closing a stop
 * pipe tells the child to exit.
 */
#include "tests/common/other_user.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cr::test {
namespace {

// Groups are cleared and the gid set before the uid, because after dropping the uid the process
// could no longer change them. The final geteuid check confirms the switch took effect.
bool BecomeOtherUser() {
  ::umask(0);
  const gid_t gid = static_cast<gid_t>(kOtherUser);
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::geteuid() == kOtherUser;
}

}  // namespace

bool CanActAsOtherUser() { return ::geteuid() == 0; }

bool RunAsOtherUser(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(BecomeOtherUser() && body() ? 0 : 1);
  int status = 0;
  // Loops until waitpid reports the child, for example after an interruption by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OtherUserProcess::OtherUserProcess(const std::function<bool()>& setup, const std::function<void()>& poll) {
  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(stop) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // The child sends 'y' or 'n' exactly once, and the constructor blocks until this byte arrives.
    const char ok = BecomeOtherUser() && setup() ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    // Stays until the test closes its end of `stop`.
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      // The stop pipe becomes readable (end of file) once the parent closes its write end in Stop.
      // The 20 ms timeout paces the poll callback.
      if (::poll(&p, 1, 20) > 0) break;
      if (poll) poll();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  stopFd_ = stop[1];
  char ok = 0;
  // A failed fork leaves pid_ at -1 and Ready false, and read returns 0 if the child exits before
  // writing.
  ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
}

void OtherUserProcess::Stop() {
  // Closing the write end is the stop signal; the wait then reaps the child, and a second Stop
  // does nothing.
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
  }
  pid_ = -1;
}

OtherUserProcess::~OtherUserProcess() { Stop(); }

}  // namespace cr::test

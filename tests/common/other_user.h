#pragma once
// Runs code as another local user (uid and gid 65534, "nobody"), as someone
// who shares /tmp and /dev/shm with the program would. Needs root; tests skip
// without it.

#include <sys/types.h>

#include <functional>

namespace cr::test {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process may switch to another user (it runs as root).
bool CanActAsOtherUser();

// Runs `body` in a child process as the other user (umask 0, so the modes it
// asks for are the modes it gets); true when the body returned true.
bool RunAsOtherUser(const std::function<bool()>& body);

// A process of the other user that runs `setup`, then stays (holding what it
// opened, such as a lock) until Stop or the destructor; `poll` (when given)
// then runs every 20 ms while it stays.
class OtherUserProcess {
 public:
  OtherUserProcess(const std::function<bool()>& setup, const std::function<void()>& poll = {});
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;
  ~OtherUserProcess();

  // Whether the setup succeeded.
  bool Ready() const { return ready_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int stopFd_ = -1;
  bool ready_ = false;
};

}  // namespace cr::test

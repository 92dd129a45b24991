#include "platform/udisks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

extern char** environ;

namespace cr::platform {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
// A password prompt waits for the user; a quiet question does not.
constexpr uint64_t kPromptTimeoutUsec = 300ull * 1000 * 1000;
constexpr uint64_t kQuietTimeoutUsec = 25ull * 1000 * 1000;

std::mutex policy_mutex;
UdisksPolicy policy;
thread_local bool quiet = false;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An sd_bus_error freed on every path.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  bool Is(const char* name) const { return sd_bus_error_has_name(&error, name) != 0; }
  std::string Text() const {
    if (error.message && *error.message) return error.message;
    if (error.name) return error.name;
    return {};
  }
};

UdisksReply Reply(UdisksStatus status, std::string message) {
  return UdisksReply{status, std::move(message)};
}

UdisksReply FromError(const BusError& e, int r) {
  if (e.Is("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")) {
    return Reply(UdisksStatus::kNeedsPassword, e.Text());
  }
  if (e.Is("org.freedesktop.UDisks2.Error.NotAuthorized") ||
      e.Is("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") ||
      e.Is("org.freedesktop.DBus.Error.AccessDenied")) {
    return Reply(UdisksStatus::kRefused, e.Text());
  }
  if (e.Is("org.freedesktop.DBus.Error.ServiceUnknown") ||
      e.Is("org.freedesktop.DBus.Error.NameHasNoOwner") ||
      e.Is("org.freedesktop.DBus.Error.Spawn.ServiceNotFound") ||
      e.Is("org.freedesktop.DBus.Error.UnknownMethod") ||
      e.Is("org.freedesktop.DBus.Error.UnknownObject")) {
    return Reply(UdisksStatus::kUnavailable, e.Text());
  }
  std::string text = e.Text();
  if (text.empty()) text = ErrorText(-r);
  return Reply(UdisksStatus::kFailed, text);
}

// pkttyagent for one prompt on a terminal, as systemctl starts it: for the
// login session of this process, and only when no other agent serves it
// (--fallback). polkit finds an agent for a D-Bus caller by its session, not
// by its process, so outside a login session there is none and the answer is
// a refusal. Ended by its process id when the question is answered.
class TerminalAgent {
 public:
  TerminalAgent() {
    if (::isatty(STDIN_FILENO) != 1) return;
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 3 is the pipe's write end, without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, notify[1], 3);
    const char* argv[] = {"pkttyagent", "--notify-fd", "3", "--fallback", nullptr};
    if (posix_spawnp(&pid_, "pkttyagent", &actions, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(notify[1]);
    if (pid_ > 0) {
      // The agent closes its end once it is registered (or exits).
      pollfd p{notify[0], POLLIN, 0};
      for (int waited = 0; waited < 100; ++waited) {
        if (::poll(&p, 1, 100) != 0) break;
      }
    }
    ::close(notify[0]);
  }
  ~TerminalAgent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TerminalAgent(const TerminalAgent&) = delete;
  TerminalAgent& operator=(const TerminalAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

// The UDisks2 block object of `device_path`, or a reply saying why not.
UdisksReply ResolveBlock(sd_bus* bus, const std::string& device_path, std::string* object) {
  BusError e;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, kManagerInterface, "ResolveDevice",
                             &e.error, &raw, "a{sv}a{sv}", 1, "path", "s", device_path.c_str(), 0);
  MessagePtr reply(raw);
  if (r < 0) return FromError(e, r);
  r = sd_bus_message_enter_container(reply.get(), 'a', "o");
  if (r < 0) return Reply(UdisksStatus::kFailed, ErrorText(-r));
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) <= 0 || path == nullptr) {
    return Reply(UdisksStatus::kFailed, "UDisks2 does not know " + device_path);
  }
  *object = path;
  return Reply(UdisksStatus::kOpened, {});
}

}  // namespace

UdisksPolicy GetUdisksPolicy() {
  std::lock_guard lock(policy_mutex);
  return policy;
}

void SetUdisksPolicy(const UdisksPolicy& p) {
  std::lock_guard lock(policy_mutex);
  policy = p;
}

QuietUdisks::QuietUdisks() : was_quiet_(quiet) { quiet = true; }
QuietUdisks::~QuietUdisks() { quiet = was_quiet_; }

bool UdisksMayPrompt() { return !quiet && GetUdisksPolicy().prompt; }

bool MayAskUdisks(const std::string& path, int error) {
  if (error != EACCES && error != EPERM) return false;
  if (::geteuid() == 0) return false;
  if (!GetUdisksPolicy().enabled) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

UdisksReply OpenThroughUdisks(const std::string& device_path, bool prompt, ReadOnlyFile* file) {
  sd_bus* raw_bus = nullptr;
  int r = sd_bus_open_system(&raw_bus);
  BusPtr bus(raw_bus);
  if (r < 0) return Reply(UdisksStatus::kUnavailable, "no system bus: " + ErrorText(-r));
  sd_bus_set_method_call_timeout(bus.get(), prompt ? kPromptTimeoutUsec : kQuietTimeoutUsec);

  std::string object;
  if (auto resolved = ResolveBlock(bus.get(), device_path, &object);
      resolved.status != UdisksStatus::kOpened) {
    return resolved;
  }

  std::unique_ptr<TerminalAgent> agent;
  if (prompt && GetUdisksPolicy().terminal_agent) agent = std::make_unique<TerminalAgent>();

  BusError e;
  sd_bus_message* raw = nullptr;
  // Mode "r": UDisks2 opens the device O_RDONLY (and checks the read-only
  // polkit action); the descriptor is checked again when adopted.
  r = sd_bus_call_method(bus.get(), kService, object.c_str(), kBlockInterface, "OpenDevice",
                         &e.error, &raw, "sa{sv}", "r", 1, "auth.no_user_interaction", "b",
                         prompt ? 0 : 1);
  MessagePtr reply(raw);
  agent.reset();
  if (r < 0) {
    auto failed = FromError(e, r);
    // Asked with a prompt and still "could obtain": no agent was there to ask.
    if (prompt && failed.status == UdisksStatus::kNeedsPassword) {
      failed =
          Reply(UdisksStatus::kRefused, "no polkit authentication agent could ask for a password");
    }
    return failed;
  }
  int fd = -1;
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r <= 0) return Reply(UdisksStatus::kFailed, "UDisks2 sent no descriptor");
  // The message owns its descriptor: keep a copy of our own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return Reply(UdisksStatus::kFailed, ErrorText(errno));
  if (!file->Adopt(own)) {
    return Reply(UdisksStatus::kFailed,
                 "UDisks2 sent an unusable descriptor: " + ErrorText(file->Error()));
  }
  return Reply(UdisksStatus::kOpened, {});
}

std::string UdisksAdvice(const std::string& path, int error, const UdisksReply& reply) {
  const std::string head = "cannot open " + path + ": ";
  switch (reply.status) {
    case UdisksStatus::kOpened:
      return {};
    case UdisksStatus::kNeedsPassword:
      return head + "needs your password (UDisks2 asks for it when the disk is opened)";
    case UdisksStatus::kRefused:
      return head + "UDisks2 refused access" +
             (reply.message.empty() ? "" : " (" + reply.message + ")") +
             ": run with sudo, or ask for the right to open disks";
    case UdisksStatus::kUnavailable:
      return head + ErrorText(error) +
             ", and UDisks2 is not there to ask: run with sudo, or install udisks2";
    case UdisksStatus::kFailed:
      return head + ErrorText(error) + "; UDisks2 could not open it either" +
             (reply.message.empty() ? "" : " (" + reply.message + ")") + ": run with sudo";
    case UdisksStatus::kNotAsked:
      break;
  }
  if ((error == EACCES || error == EPERM) && ::geteuid() != 0 && !GetUdisksPolicy().enabled) {
    return head + ErrorText(error) + ": run with sudo, or leave out --no-udisks";
  }
  return head + ErrorText(error);
}

}  // namespace cr::platform

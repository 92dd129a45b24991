#pragma once
// Disks a user may not open: UDisks2 opens them on the user's behalf after
// polkit agreed (a rule, or the user's password in the desktop's polkit
// agent) and passes back the descriptor, opened read-only. Talks to the
// system bus through sd-bus (libsystemd); DBUS_SYSTEM_BUS_ADDRESS names
// another bus.

#include <string>

#include "platform/read_only_file.h"

namespace cr::platform {

// How a disk that the user may not open is asked for. The defaults: ask
// UDisks2, never prompt, no terminal agent.
struct UdisksPolicy {
  bool enabled = true;  // false: only ever open directly (--no-udisks)
  // true: polkit may ask the user for a password; false: only what polkit
  // grants without asking opens, the rest is reported as needing a password.
  bool prompt = false;
  // true: on a terminal (standard input a TTY), pkttyagent is started for
  // the prompt when no other polkit agent serves this session.
  bool terminal_agent = false;
};
UdisksPolicy GetUdisksPolicy();
void SetUdisksPolicy(const UdisksPolicy& policy);

// While one lives, this thread's opens never prompt, whatever the policy:
// lists of disks ask quietly.
class QuietUdisks {
 public:
  QuietUdisks();
  ~QuietUdisks();
  QuietUdisks(const QuietUdisks&) = delete;
  QuietUdisks& operator=(const QuietUdisks&) = delete;

 private:
  bool was_quiet_;
};
// Whether an open on this thread may prompt now: the policy's prompt, unless
// a QuietUdisks lives.
bool UdisksMayPrompt();

enum class UdisksStatus {
  kNotAsked,       // opened directly, or the policy leaves UDisks2 out
  kOpened,         // the descriptor came from UDisks2
  kNeedsPassword,  // polkit would grant it after the user authenticates
  kRefused,        // polkit refused, or the user dismissed the prompt
  kUnavailable,    // no system bus, or no UDisks2 on it
  kFailed,         // UDisks2 knows no such device, or opening it failed
};

struct UdisksReply {
  UdisksStatus status = UdisksStatus::kNotAsked;
  std::string message;  // the D-Bus error's text, or what went wrong
};

// Asks UDisks2 to open the block device `device_path` ("/dev/sdb") for
// reading, with a prompt when `prompt`. On kOpened `file` holds the
// descriptor; it is checked to be a block device opened O_RDONLY, anything
// else is closed and refused (kFailed).
UdisksReply OpenThroughUdisks(const std::string& device_path, bool prompt, ReadOnlyFile* file);

// Whether a direct open that failed with `error` on `path` may be retried
// through UDisks2 under the current policy: EACCES or EPERM, not root, a
// block device, and the policy enabled.
bool MayAskUdisks(const std::string& path, int error);

// One line for the user after a failed open of `path`: the reason and what
// to do ("run with sudo, or install udisks2").
std::string UdisksAdvice(const std::string& path, int error, const UdisksReply& reply);

}  // namespace cr::platform

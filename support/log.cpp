#include "support/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/output_file.h"
#include "platform/source_files.h"
#include "support/text.h"

namespace cr {
namespace {

// Fixed parts of the names of the shared log section and its mutex.
constexpr const char* kLogSectionBase = "ORV{6B1E2C4A-93D7-4F0E-B5A8-2D71C0E94F36}";
constexpr const char* kLogMutexBase = "ORV_MUTEX{A4C83F19-0B6E-4D52-9E17-7F3B25D8C061}";

constexpr size_t kMaxLineText = kLogLineChars - 2;  // room for "\r\n"

bool WriteAll(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t end = limit;
  // Back off over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

bool DebugOutputWanted() {
  const char* value = std::getenv("CR_LOG_STDERR");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::atomic<uint32_t>& UsedLength(uint8_t* block) {
  // The block starts on a page boundary, so the 32-bit length is aligned.
  return *reinterpret_cast<std::atomic<uint32_t>*>(block);
}
static_assert(sizeof(std::atomic<uint32_t>) == 4);

// Process-wide selection.
std::mutex g_selectMutex;
std::atomic<ILog*> g_selected{nullptr};
std::atomic<int32_t> g_minLevel{0};

// Whom a folder on the way to the state folder may belong to: this user or
// root. One that others may write to must have the sticky bit (as /tmp has):
// otherwise they could swap the folders below it.
bool TrustedEntry(const struct stat& st, std::string* why) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    *why = "belongs to user " + std::to_string(st.st_uid);
    return false;
  }
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = "may be written by other users";
    return false;
  }
  return true;
}

// Every folder from the root down to `path` (an absolute path without
// trailing slash), as written and with its links resolved, must be trusted.
// Missing folders are made (mode 0700) on the way. False with the folder at
// fault and the reason in `why`.
bool MakeTrustedFolders(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (part.back() == '/') continue;
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno != ENOENT || (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) ||
          ::lstat(part.c_str(), &st) != 0) {
        *why = part + ": " + std::strerror(errno);
        return false;
      }
    }
    std::string reason;
    if (!TrustedEntry(st, &reason)) {
      *why = part + " " + reason;
      return false;
    }
  }
  // The same once more for where the links lead.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  const std::string real = resolved;
  for (size_t pos = 1; pos <= real.size(); ++pos) {
    if (pos != real.size() && real[pos] != '/') continue;
    const std::string part = real.substr(0, pos);
    struct stat st {};
    std::string reason;
    if (::lstat(part.c_str(), &st) != 0) {
      *why = part + ": " + std::strerror(errno);
      return false;
    }
    if (!TrustedEntry(st, &reason)) {
      *why = part + " " + reason;
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = path + ": not a folder";
    return false;
  }
  return true;
}

// Said once per process, and only to a terminal.
void SayStateFolderRefused(const std::string& folder, const std::string& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true) || ::isatty(STDERR_FILENO) == 0) return;
  const std::string line = std::string(program_invocation_short_name) + ": the state folder " + folder +
                           " is not used (" + why + "): no log, crash dump or report is written there\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void SelectDefaultLog() {
  const std::string folder = GetStateFolder();
  // Never the current folder: without a state folder the open fails and the
  // lines are dropped.
  SelectLog(folder.empty() ? std::string() : folder + "/DefaultLog.log", 0, kLogKindFile);
}

void WriteLine(int32_t level, const std::string& line, bool narrow) {
  if (line.empty()) return;
  if (narrow && level <= 1) {
    // Debugger output: nowhere unless asked for.
    if (DebugOutputWanted()) WriteAll(STDERR_FILENO, line.data(), line.size());
    return;
  }
  if (ILog* log = g_selected.load(std::memory_order_acquire)) {
    log->Write(line.data(), static_cast<int32_t>(line.size()));
  }
}

bool ShouldWrite(int32_t level) {
  if (g_selected.load(std::memory_order_acquire) == nullptr) SelectDefaultLog();
  if (level < 0 || level > 4) return false;
  if (g_selected.load(std::memory_order_acquire) == nullptr) return false;
  return level >= g_minLevel.load(std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// CFileLog

CFileLog::~CFileLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CFileLog::Open(std::u16string_view path) { return OpenAnsi(Utf16ToUtf8(path)); }

bool CFileLog::OpenAnsi(std::string_view path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (path.empty()) return false;
  // Never through a link, never into a file with other names or one that is
  // read as a source; created private.
  platform::OutputFileOptions options;
  options.append = true;
  options.single_link = true;
  fd_ = platform::OpenOutputFile(std::string(path), options).fd;
  return fd_ >= 0;
}

bool CFileLog::Write(const void* bytes, int32_t count) {
  if (fd_ < 0 || count < 0 || (bytes == nullptr && count > 0)) return false;
  // A log opened before a source that turns out to be the same file stops:
  // the medium is never written.
  if (const auto id = platform::IdentityOfDescriptor(fd_); !id || platform::IsSourceFile(*id)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return WriteAll(fd_, bytes, static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// CFMappingLog

CFMappingLog::CFMappingLog(bool openExisting)
    : CFMappingLog(openExisting, DefaultLogSectionName(), DefaultLogMutexName()) {}

CFMappingLog::CFMappingLog(bool openExisting, std::string sectionName, std::string mutexName)
    : sectionName_(std::move(sectionName)), mutexName_(std::move(mutexName)) {
  InitFileMapping(openExisting);
  mutex_.OpenOrCreate(mutexName_);
}

CFMappingLog::~CFMappingLog() = default;

bool CFMappingLog::Open(std::u16string_view) { return true; }
bool CFMappingLog::OpenAnsi(std::string_view) { return true; }

bool CFMappingLog::InitFileMapping(bool openExisting) {
  openExisting_ = openExisting ? 1 : 0;
  block_ = nullptr;
  blockCapacity_ = 0;
  const bool ok = openExisting ? section_.OpenExisting(sectionName_, kLogBlockSize)
                               : section_.Create(sectionName_, kLogBlockSize);
  if (!ok) return false;
  block_ = section_.data();
  blockCapacity_ = kLogBlockSize;
  // The creator starts with an empty block. A process that opens the section
  // keeps what is there: lines not yet saved by the supervisor stay.
  if (!openExisting) UsedLength(block_).store(0, std::memory_order_release);
  return true;
}

bool CFMappingLog::LockBlock() {
  const MutexLockResult result = mutex_.Lock(kLogMutexTimeoutMs);
  return result == MutexLockResult::kLocked || result == MutexLockResult::kRecovered;
}

bool CFMappingLog::Write(const void* bytes, int32_t count) {
  if (block_ == nullptr || bytes == nullptr || count <= 0) return false;
  if (!LockBlock()) return false;
  auto& used = UsedLength(block_);
  const uint64_t length = used.load(std::memory_order_acquire);
  bool ok = false;
  if (length + static_cast<uint64_t>(count) + 4 <= blockCapacity_) {
    std::memcpy(block_ + 4 + length, bytes, static_cast<size_t>(count));
    // The length grows only after the text is in place, so a writer that dies
    // half-way never leaves a partial line inside the used length.
    used.store(static_cast<uint32_t>(length + static_cast<uint64_t>(count)), std::memory_order_release);
    ok = true;
  }
  mutex_.Unlock();
  return ok;
}

bool CFMappingLog::SaveAsFile(int fd) {
  if (fd < 0 || block_ == nullptr) return false;
  if (!LockBlock()) return false;
  auto& used = UsedLength(block_);
  const uint32_t length = used.load(std::memory_order_acquire);
  bool ok = false;
  if (static_cast<uint64_t>(length) + 4 <= blockCapacity_) ok = WriteAll(fd, block_ + 4, length);
  used.store(0, std::memory_order_release);
  mutex_.Unlock();
  return ok;
}

uint32_t CFMappingLog::GetUsedLength() const {
  if (block_ == nullptr) return 0;
  return UsedLength(block_).load(std::memory_order_acquire);
}

std::string DefaultLogSectionName() { return SharedObjectName(kLogSectionBase); }
std::string DefaultLogMutexName() { return SharedObjectName(kLogMutexBase); }

void RemoveStaleLogObjects() {
  SharedMemorySection::Unlink(DefaultLogSectionName());
  RobustSharedMutex::Unlink(DefaultLogMutexName());
}

// ---------------------------------------------------------------------------

std::string GetStateFolder() {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/cardrecovery";
  std::string why;
  if (MakeTrustedFolders(folder, &why)) return folder;
  if (!why.empty()) SayStateFolderRefused(folder, why);
  return {};
}

ILog* GetLog(int kind) {
  if (kind == kLogKindFile) {
    static CFileLog* log = new CFileLog();
    return log;
  }
  if (kind == kLogKindMapping) {
    static CFMappingLog* log = new CFMappingLog(true);
    return log;
  }
  return nullptr;
}

namespace {

template <typename Path>
bool SelectLogImpl(Path path, int32_t minLevel, int kind) {
  std::lock_guard lock(g_selectMutex);
  if (g_selected.load(std::memory_order_acquire) != nullptr) return false;
  ILog* log = GetLog(kind);
  if (log == nullptr) return false;
  bool ok;
  if constexpr (std::is_same_v<Path, std::u16string_view>) {
    ok = log->Open(path);
  } else {
    ok = log->OpenAnsi(path);
  }
  g_minLevel.store(minLevel, std::memory_order_relaxed);
  g_selected.store(log, std::memory_order_release);
  return ok;
}

}  // namespace

bool SelectLog(std::u16string_view path, int32_t minLevel, int kind) {
  return SelectLogImpl(path, minLevel, kind);
}

bool SelectLog(std::string_view path, int32_t minLevel, int kind) {
  return SelectLogImpl(path, minLevel, kind);
}

ILog* GetSelectedLog() { return g_selected.load(std::memory_order_acquire); }
int32_t GetLogMinimumLevel() { return g_minLevel.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Formatting

std::string FormatLogLine(const char* format, va_list args) {
  if (format == nullptr) return {};
  char buffer[kLogLineChars];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string line(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  CutUtf8(line, kMaxLineText);
  line += "\r\n";
  return line;
}

std::string FormatLogLine(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  // vswprintf reports a text that does not fit as a failure, without a
  // usable partial result: grow the buffer a few times before giving up.
  std::vector<wchar_t> buffer;
  int n = -1;
  for (size_t size = kLogLineChars; size <= (size_t{1} << 20) && n < 0; size *= 8) {
    buffer.assign(size, L'\0');
    va_list copy;
    va_copy(copy, args);
    n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
  }
  if (n < 0) return {};
  const size_t chars = std::min<size_t>(static_cast<size_t>(n), kMaxLineText);
  std::string line = WideToUtf8(std::wstring_view(buffer.data(), chars));
  CutUtf8(line, kMaxLineText);
  line += "\r\n";
  return line;
}

void LogLineV(int32_t level, const char* format, va_list args) {
  if (!ShouldWrite(level)) return;
  WriteLine(level, FormatLogLine(format, args), true);
}

void LogLineV(int32_t level, const wchar_t* format, va_list args) {
  if (!ShouldWrite(level)) return;
  WriteLine(level, FormatLogLine(format, args), false);
}

void LogLine(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(level, format, args);
  va_end(args);
}

void LogLine(int32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(level, format, args);
  va_end(args);
}

#define CR_DEFINE_LOG_LEVEL(N)                                                  \
  void LogLevel##N(const char* format, ...) {                                   \
    va_list args;                                                               \
    va_start(args, format);                                                     \
    LogLineV(N, format, args);                                                  \
    va_end(args);                                                               \
  }                                                                             \
  void LogLevel##N(const wchar_t* format, ...) {                                \
    va_list args;                                                               \
    va_start(args, format);                                                     \
    LogLineV(N, format, args);                                                  \
    va_end(args);                                                               \
  }                                                                             \
  void LogLevel##N##V(const char* format, va_list args) { LogLineV(N, format, args); } \
  void LogLevel##N##V(const wchar_t* format, va_list args) { LogLineV(N, format, args); }

CR_DEFINE_LOG_LEVEL(1)
CR_DEFINE_LOG_LEVEL(2)
CR_DEFINE_LOG_LEVEL(3)
CR_DEFINE_LOG_LEVEL(4)

#undef CR_DEFINE_LOG_LEVEL

}  // namespace cr

#pragma once
// The diagnostic log. Lines of narrow (UTF-8) text ending in "\r\n", written
// through a handful of global functions with a severity level 0..4.
//
// Where lines go depends on the process: the working instance writes into a
// shared-memory block that its supervisor saves to a file now and then, so the
// log survives a crash of the working instance (CFMappingLog); any other
// process writes a plain file (CFileLog), "DefaultLog.log" in the state
// folder unless it selects another one.
//
// Environment:
//   CR_SHM_PREFIX  prefix of the names of the shared log section and its
//                  mutex (parallel test runs use their own names).
//   CR_LOG_STDERR  when set to a non-empty value other than "0", narrow lines
//                  of levels 0 and 1 (debugger output) are copied to stderr;
//                  otherwise they go nowhere.
//   XDG_STATE_HOME where the state folder lives (else ~/.local/state).

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shm_mutex.h"
#include "platform/shm_section.h"

namespace cr {

// Size of the shared log block: a 4-byte used length, then the text.
inline constexpr uint32_t kLogBlockSize = 0x20000;
// Longest line in characters (narrow: bytes), "\r\n" included.
inline constexpr int kLogLineChars = 2048;
// How long a writer or the saver waits for the block's mutex.
inline constexpr int kLogMutexTimeoutMs = 1000;

// Kinds for GetLog / SelectLog.
inline constexpr int kLogKindFile = 0;
inline constexpr int kLogKindMapping = 1;

class ILog {
 public:
  virtual bool Open(std::u16string_view path) = 0;
  virtual bool OpenAnsi(std::string_view path) = 0;
  // True when all `count` bytes were taken.
  virtual bool Write(const void* bytes, int32_t count) = 0;
  virtual ~ILog() = default;
};

// A plain log file, created anew (an existing file is replaced).
class CFileLog : public ILog {
 public:
  CFileLog() = default;
  CFileLog(const CFileLog&) = delete;
  CFileLog& operator=(const CFileLog&) = delete;
  ~CFileLog() override;

  bool Open(std::u16string_view path) override;
  bool OpenAnsi(std::string_view path) override;
  bool Write(const void* bytes, int32_t count) override;
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The shared-memory log block, guarded by a process-shared robust mutex in a
// companion section. A process that died holding the mutex does not lock the
// log: the next taker recovers it.
class CFMappingLog : public ILog {
 public:
  // With `openExisting` the section must exist already (the working
  // instance); without it the section is created (the supervisor). The names
  // are the defaults of DefaultLogSectionName / DefaultLogMutexName.
  explicit CFMappingLog(bool openExisting);
  // The same with explicit names ("/name" form).
  CFMappingLog(bool openExisting, std::string sectionName, std::string mutexName);
  CFMappingLog(const CFMappingLog&) = delete;
  CFMappingLog& operator=(const CFMappingLog&) = delete;
  ~CFMappingLog() override;

  bool Open(std::u16string_view path) override;      // nothing to do: true
  bool OpenAnsi(std::string_view path) override;     // nothing to do: true
  // Appends the bytes under the mutex. False without a view, when the mutex
  // is not taken within kLogMutexTimeoutMs, for count <= 0 and when the text
  // would pass kLogBlockSize - 4 bytes (the line is dropped whole).
  bool Write(const void* bytes, int32_t count) override;

  // Opens the existing section or creates it (its used length then starts at
  // 0) and maps it. False, and no view, when that fails.
  bool InitFileMapping(bool openExisting);
  // Writes the block's text to the file descriptor and empties the block
  // (also when the write fails). False for a negative descriptor, without a
  // view, when the mutex cannot be taken, or when the used length is corrupt.
  bool SaveAsFile(int fd);
  // The block's used length in bytes (0 without a view).
  uint32_t GetUsedLength() const;
  bool HasView() const { return block_ != nullptr; }

  const std::string& SectionName() const { return sectionName_; }
  const std::string& MutexName() const { return mutexName_; }

 private:
  bool LockBlock();

  std::string sectionName_;
  std::string mutexName_;
  SharedMemorySection section_;   // the mapping and its view
  RobustSharedMutex mutex_;
  uint8_t* block_ = nullptr;      // block cursor: the view ...
  uint32_t blockCapacity_ = 0;    // ... and its capacity in bytes
  int32_t openExisting_ = 0;
};

// Names of the shared log section and its mutex: "/ORV{...}" and
// "/ORV_MUTEX{...}", with the CR_SHM_PREFIX prefix when it is set.
std::string DefaultLogSectionName();
std::string DefaultLogMutexName();
// Removes the names of the shared log section and its mutex, as the
// supervisor does at start for a crashed run's leftovers. Processes that have
// them open keep their mappings.
void RemoveStaleLogObjects();

// The folder for the log, dumps and report archives:
// $XDG_STATE_HOME/cardrecovery (else ~/.local/state/cardrecovery), created
// when missing. Empty when it cannot be made.
std::string GetStateFolder();

// Kind 0: the process's CFileLog; kind 1: its CFMappingLog opened on the
// existing section; both created on first use. Any other kind: null.
ILog* GetLog(int kind);

// Only while no log is selected: selects GetLog(kind), opens it with the path
// and records the minimum level. Later calls change nothing. Returns the
// selected log's Open result (false when nothing was selected by this call).
bool SelectLog(std::u16string_view path, int32_t minLevel, int kind);
bool SelectLog(std::string_view path, int32_t minLevel, int kind);
inline bool SelectLog(const char* path, int32_t minLevel, int kind) {
  return SelectLog(std::string_view(path ? path : ""), minLevel, kind);
}
inline bool SelectLog(const char16_t* path, int32_t minLevel, int kind) {
  return SelectLog(std::u16string_view(path ? path : u""), minLevel, kind);
}

// The selected log (null until one is chosen) and its minimum level.
ILog* GetSelectedLog();
int32_t GetLogMinimumLevel();

// One line, formatted and cut so that it fits in kLogLineChars with its
// "\r\n". The wide form is converted to UTF-8 after the cut and cut again at
// a character boundary to fit in kLogLineChars bytes. An unusable format
// gives an empty string.
std::string FormatLogLine(const char* format, va_list args);
std::string FormatLogLine(const wchar_t* format, va_list args);

// Wide formats follow the C library: %ls takes wide text; %s takes narrow
// text, which must be ASCII unless the process locale is UTF-8 (a line whose
// arguments cannot be converted is dropped).
//
// Writes one line at `level`. With no log selected, "DefaultLog.log" in the
// state folder is selected first with minimum level 0. Lines below the
// minimum level and levels outside 0..4 are dropped. Narrow lines of levels 0
// and 1 are debugger output (see CR_LOG_STDERR), never the log.
void LogLine(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(int32_t level, const wchar_t* format, ...);
void LogLineV(int32_t level, const char* format, va_list args);
void LogLineV(int32_t level, const wchar_t* format, va_list args);

void LogLevel1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLevel2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLevel3(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLevel4(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLevel1(const wchar_t* format, ...);
void LogLevel2(const wchar_t* format, ...);
void LogLevel3(const wchar_t* format, ...);
void LogLevel4(const wchar_t* format, ...);
void LogLevel1V(const char* format, va_list args);
void LogLevel2V(const char* format, va_list args);
void LogLevel3V(const char* format, va_list args);
void LogLevel4V(const char* format, va_list args);
void LogLevel1V(const wchar_t* format, va_list args);
void LogLevel2V(const wchar_t* format, va_list args);
void LogLevel3V(const wchar_t* format, va_list args);
void LogLevel4V(const wchar_t* format, va_list args);

}  // namespace cr

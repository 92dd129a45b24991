/*
 * Keeps one private temporary folder per process, and creates and deletes exclusive temporary
 * files inside it. TempFolder is a lazily made singleton guarded by one mutex: fd() and path()
 * make the folder on first use, and Remove empties and deletes it, at exit through an atexit
 * handler. The recorded owner pid lets a forked child drop the inherited folder and make its own.
 * CTempPathNameSignle takes names and the folder descriptor from it and creates files relative to
 * that descriptor with openat.
 */
#include "workflow/preview/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/log.h"

namespace cr {

namespace {

constexpr const char* kNamePrefix = "`!@";
constexpr int kCreateAttempts = 100;

std::string RandomName() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // sizeof counts the closing NUL, so the range 0..sizeof - 2 covers only the 62 characters, and
  // each name is the prefix plus six of them.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string name = kNamePrefix;
  for (int i = 0; i < 6; ++i) name += kChars[pick(engine)];
  return name;
}

// Removes every entry of the folder `dir_fd` (the files are ours: plain
// files, never followed).
void EmptyFolder(int dir_fd) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate keeps dir_fd open
  // for the caller; the duplicate shares dir_fd's read position, hence the rewind.
  const int copy = ::dup(dir_fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno == EISDIR) {
      ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
    }
  }
  ::closedir(dir);
}

}  // namespace

TempFolder& TempFolder::Get() {
  // Never destroyed, so holders that outlive it at exit still find it; the
  // folder itself goes at exit.
  static TempFolder* folder = [] {
    auto* made = new TempFolder;
    std::atexit([] { Get().Remove(); });
    return made;
  }();
  return *folder;
}

TempFolder::~TempFolder() { Remove(); }

void TempFolder::MakeLocked() {
  // Runs with mutex_ held. tried_ allows one attempt per process, so after a failure fd_ stays -1
  // until Remove clears tried_.
  if (tried_ && owner_ == ::getpid()) return;
  if (tried_) {
    // A forked child: the folder is the parent's, which removes it. The
    // child makes its own.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }
  tried_ = true;
  owner_ = ::getpid();
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are trimmed first, so a TMPDIR of "/var/tmp/" gives
  // "/var/tmp/cardrecovery-XXXXXX".
  std::string pattern = base + "/cardrecovery-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    LogLevel2("temporary folder cannot be made in %s: %d", base.c_str(), errno);
    return;
  }
  // mkdtemp makes it 0700 already; the umask cannot widen that.
  fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    LogLevel2("temporary folder cannot be opened: %d", errno);
    ::rmdir(pattern.c_str());
    return;
  }
  path_ = pattern;
}

bool TempFolder::ok() const { return fd() >= 0; }

int TempFolder::fd() const {
  std::lock_guard lock(mutex_);
  const_cast<TempFolder*>(this)->MakeLocked();
  return fd_;
}

const std::filesystem::path& TempFolder::path() const {
  std::lock_guard lock(mutex_);
  const_cast<TempFolder*>(this)->MakeLocked();
  return path_;
}

void TempFolder::SetNameSource(std::function<std::string()> next_name) {
  std::lock_guard lock(mutex_);
  next_name_ = std::move(next_name);
}

std::string TempFolder::NextName() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(mutex_);
    source = next_name_;
  }
  // The source is copied under the lock and called outside it, so a source that calls back into
  // this folder cannot deadlock on the non-recursive mutex.
  return source ? source() : RandomName();
}

int TempFolder::FdIfMade() const {
  std::lock_guard lock(mutex_);
  return tried_ && owner_ == ::getpid() ? fd_ : -1;
}

void TempFolder::Remove() {
  std::lock_guard lock(mutex_);
  if (tried_ && owner_ != ::getpid()) {
    // Not ours to remove (a forked child leaving).
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    tried_ = false;
    return;
  }
  if (fd_ >= 0) {
    EmptyFolder(fd_);
    ::close(fd_);
    fd_ = -1;
    if (::rmdir(path_.c_str()) != 0) {
      LogLevel2("temporary folder cannot be removed: %d", errno);
    }
  }
  path_.clear();
  tried_ = false;
}

CTempPathNameSignle::~CTempPathNameSignle() { Release(); }

int CTempPathNameSignle::Create() {
  Release();
  TempFolder& folder = TempFolder::Get();
  const int dir = folder.fd();
  if (dir < 0) return -1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = folder.NextName();
    // Such names from a test name source would leave the folder or name no file, and each one
    // still uses up one of the 100 attempts.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      continue;
    }
    const int fd = ::openat(dir, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      name_ = std::move(name);
      path_ = folder.path() / name_;
      return fd_;
    }
    // Only EEXIST moves on to the next name; a link counts as taken because O_EXCL does not follow
    // it. Any other error ends the loop at once.
    if (errno != EEXIST) {
      LogLevel2("temporary file cannot be created: %d", errno);
      return -1;
    }
  }
  LogLevel2("temporary file cannot be created: %d", EEXIST);
  return -1;
}

void CTempPathNameSignle::Release() {
  if (fd_ < 0) return;
  // FdIfMade never makes a folder, so a forked child that has none only closes the file.
  const int dir = TempFolder::Get().FdIfMade();
  // Unlinked by name inside our own 0700 folder, where nobody else can
  // replace it.
  if (dir >= 0) ::unlinkat(dir, name_.c_str(), 0);
  ::close(fd_);
  fd_ = -1;
  name_.clear();
  path_.clear();
}

}  // namespace cr

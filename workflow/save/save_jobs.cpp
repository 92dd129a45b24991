#include "workflow/save/save_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "support/log.h"
#include "support/text.h"
#include "workflow/save/safe_name.h"

namespace cr {

namespace {

// Numbered folder names go on until one can be made; this bound only keeps a
// broken file system from turning that into an endless loop.
constexpr uint32_t kMaxFolderNumber = 1'000'000;
// Numbered file names: base_000.ext to base_999.ext.
constexpr uint32_t kMaxFileNumber = 1000;

// 0, or the errno of creating `name` as a new, empty file in `folder`.
int CreateNewFile(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// base_000.ext, base_001.ext, ...: 0 and the name made, or the last errno.
int CreateNumberedFile(int folder, const std::string& name, std::string* created) {
  int error = EEXIST;
  for (uint32_t n = 0; n < kMaxFileNumber; ++n) {
    const std::string candidate = NumberedName(name, n, true);
    error = CreateNewFile(folder, candidate);
    if (error == 0) {
      *created = candidate;
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return error;
}

bool IsNotFoundOrTooLong(int error) { return error == ENOENT || error == ENAMETOOLONG; }

// The file in the fallback folder: the name, or numbered names when it
// exists.
int CreateInFallback(int fallback, const std::string& name, std::string* created) {
  if (fallback < 0) return EBADF;
  const int error = CreateNewFile(fallback, name);
  if (error == 0) {
    *created = name;
    return 0;
  }
  if (error != EEXIST) return error;
  return CreateNumberedFile(fallback, name, created);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

bool IsTicked(const IFileProperties* record) {
  return record != nullptr && record->GetCheckState() != kUnchecked;
}

// Nodes that a FileSaveJob is writing: a second job for the same node waits.
std::mutex g_busy_mutex;
std::condition_variable g_busy_changed;
std::set<const CFileNode*> g_busy_nodes;

}  // namespace

int CreateNumberedFolder(int parent_fd, const std::string& name, std::string* created) {
  std::string candidate = name;
  for (uint32_t n = 0;; ++n) {
    if (::mkdirat(parent_fd, candidate.c_str(), 0777) == 0) {
      const int fd = ::openat(parent_fd, candidate.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      *created = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
    if (n >= kMaxFolderNumber) return -1;
    candidate = NumberedName(name, n, false);
  }
}

int CreateTargetFile(int folder_fd, int fallback_fd, const std::string& name,
                     std::string* created) {
  int error = 0;
  if (folder_fd < 0) {
    error = CreateInFallback(fallback_fd, name, created);
    if (error == 0) return fallback_fd;
  } else {
    error = CreateNewFile(folder_fd, name);
    if (error == 0) {
      *created = name;
      return folder_fd;
    }
    if (error == EEXIST) {
      error = CreateNumberedFile(folder_fd, name, created);
      if (error == 0) return folder_fd;
    }
    if (IsNotFoundOrTooLong(error)) {
      error = CreateInFallback(fallback_fd, name, created);
      if (error == 0) return fallback_fd;
    }
  }
  LogLevel2("Error code:%d", error);
  errno = error;
  return -1;
}

// ---------------------------------------------------------------------------
// TreeSaveJob

TreeSaveJob::TreeSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* top,
                         std::filesystem::path destination)
    : callback_(callback), device_(device), top_(top), destination_(std::move(destination)) {}

TreeSaveJob::~TreeSaveJob() {
  if (worker_.joinable()) worker_.join();
}

void TreeSaveJob::Start() {
  done_.store(false);
  worker_ = std::thread([this] { Run(); });
}

SaveResult TreeSaveJob::Wait() {
  if (worker_.joinable()) {
    worker_.join();
  } else if (!done_.load()) {
    Run();
  }
  return result_;
}

SaveResult TreeSaveJob::Run() {
  result_ = kFinished;
  created_folder_.clear();
  counts_ = {};
  error_.clear();

  const int destination = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destination < 0) {
    // A missing destination is refused: nothing is written, and the caller
    // learns that nothing was saved.
    error_ = "The destination folder cannot be opened: " + destination_.string() + ": " +
             std::generic_category().message(errno);
    LogLevel2("destination folder fail, Error code:%d, :%s", errno, destination_.c_str());
    result_ = kFailed;
    done_.store(true);
    return result_;
  }
  FdCloser close_destination(destination);

  IFileProperties* record = top_ != nullptr ? top_->GetRecord() : nullptr;
  if (!IsTicked(record)) {
    done_.store(true);
    return result_;
  }

  std::string created;
  const int top_fd = CreateNumberedFolder(destination, MakeSafeName(record->GetNameView()),
                                          &created);
  if (top_fd >= 0) {
    created_folder_ = destination_ / created;
  } else {
    LogLevel2("create folder fail, Error code:%d, :%s", errno,
              MakeSafeName(record->GetNameView()).c_str());
  }
  FileWriter writer(callback_, device_);
  Walk(top_fd, destination, &writer);
  if (top_fd >= 0) ::close(top_fd);
  counts_.Add(writer.Counts());
  done_.store(true);
  return result_;
}

namespace {

// A name the destination could not take as it stands (too long, a clash, a
// character it refuses, the backup form's suffix) is logged with the
// medium's own name, so that the user can tell which file it was.
void NoteRenamed(const IFileProperties* record, const std::string& created,
                 const std::string& path) {
  const std::string original = Utf16ToUtf8(record->GetNameView());
  if (created != original)
    LogLevel2("saved under another name, :%s -> %s", original.c_str(), path.c_str());
}

}  // namespace

void TreeSaveJob::Walk(int top_fd, int fallback_fd, FileWriter* writer) {
  // Depth first, in child order, from an explicit stack: a deep tree costs
  // no call stack. Each frame holds the folder its children go into (-1:
  // unknown, they go into the fallback folder) and its path below the
  // destination, for the failed and incomplete files' report.
  struct Frame {
    CFileNode* next;
    int fd;
    bool owns_fd;
    std::string path;
  };
  auto join = [](const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  };
  std::vector<Frame> stack;
  stack.push_back({top_->GetFirstChild(), top_fd, false,
                   created_folder_.empty() ? std::string() : created_folder_.filename().string()});
  while (!stack.empty()) {
    CFileNode* child = stack.back().next;
    if (child == nullptr) {
      if (stack.back().owns_fd) ::close(stack.back().fd);
      stack.pop_back();
      continue;
    }
    stack.back().next = child->GetNextSibling();
    const int folder = stack.back().fd;
    const std::string folder_path = stack.back().path;
    IFileProperties* record = child->GetRecord();
    if (!IsTicked(record)) continue;
    const std::string name = MakeSafeName(record->GetNameView());

    if (record->IsFolder()) {
      int sub = -1;
      std::string created;
      if (folder >= 0) {
        sub = CreateNumberedFolder(folder, name, &created);
        if (sub < 0) LogLevel2("create folder fail, Error code:%d, :%s", errno, name.c_str());
      }
      if (sub >= 0) NoteRenamed(record, created, join(folder_path, created));
      stack.push_back({child->GetFirstChild(), sub, sub >= 0, join(folder_path, sub >= 0 ? created : name)});
      continue;
    }

    std::string created;
    const int in = CreateTargetFile(folder, fallback_fd, writer->TargetName(child, name), &created);
    if (in < 0) {
      ++counts_.files_failed;
      const std::string path = join(folder_path, name);
      counts_.NoteFailed(path);
      LogLevel2("recover file fail, :%s", path.c_str());
      continue;
    }
    const std::string path = in == folder ? join(folder_path, created) : created;
    NoteRenamed(record, created, path);
    const uint64_t written_before = writer->Counts().bytes_written;
    const uint32_t saved_before = writer->Counts().files_saved;
    const SaveResult r = writer->SaveFile(child, in, created);
    if (r == kSaveStopped && writer->Counts().files_saved == saved_before) {
      // Stopped inside the file: nothing cut short stays under its name (a
      // stop that came once it was whole keeps it, counted as saved).
      ::unlinkat(in, created.c_str(), 0);
      if (writer->Counts().bytes_written != written_before) {
        counts_.unfinished_removed = path;
        LogLevel2("recover file stopped, the unfinished file was removed, :%s", path.c_str());
      }
    }
    if (r == kSaveStopped) {
      result_ = kStopped;
      for (const Frame& f : stack) {
        if (f.owns_fd) ::close(f.fd);
      }
      return;
    }
    if (r == kSaveFailed) {
      counts_.NoteFailed(path);
      LogLevel2("recover file fail, :%s", path.c_str());
    } else if (writer->LastFileIncomplete()) {
      counts_.NoteIncomplete(path);
      LogLevel2("recover file incomplete, zeros in place of unreadable data, :%s", path.c_str());
    }
    if (r == kSaveDone && observer_ != nullptr) observer_->FileSaved(child, in, created, path);
  }
}

// ---------------------------------------------------------------------------
// FileSaveJob

FileSaveJob::FileSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                         std::filesystem::path target)
    : callback_(callback), device_(device), node_(node), target_(std::move(target)) {}

FileSaveJob::FileSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                         int target_fd)
    : callback_(callback), device_(device), node_(node), target_fd_(target_fd) {}

FileSaveJob::~FileSaveJob() {
  if (worker_.joinable()) worker_.join();
}

void FileSaveJob::Start() {
  done_.store(false);
  worker_ = std::thread([this] { Run(); });
}

SaveResult FileSaveJob::Wait() {
  if (worker_.joinable()) {
    worker_.join();
  } else if (!done_.load()) {
    Run();
  }
  return result_;
}

SaveResult FileSaveJob::Run() {
  {
    std::unique_lock lock(g_busy_mutex);
    g_busy_changed.wait(lock, [this] { return g_busy_nodes.count(node_) == 0; });
    g_busy_nodes.insert(node_);
  }
  FileWriter writer(callback_, device_);
  result_ = target_fd_ >= 0 ? writer.WriteData(node_, target_fd_) : writer.SaveFile(node_, target_);
  counts_ = writer.Counts();
  {
    std::lock_guard lock(g_busy_mutex);
    g_busy_nodes.erase(node_);
  }
  g_busy_changed.notify_all();
  done_.store(true);
  return result_;
}

// ---------------------------------------------------------------------------

SaveRunResult SaveCheckedItems(CFileSystemNode* root, IStorageDev* device,
                               const std::filesystem::path& destination,
                               IFileRecoverCallback* callback, const SaveRunOptions& options) {
  SaveRunResult out;
  std::error_code ec;
  const std::filesystem::path folder =
      destination.is_absolute() ? destination : std::filesystem::absolute(destination, ec);
  struct stat st {};
  if (root == nullptr || ec || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.error = "The destination folder does not exist: " + destination.string();
    LogLevel2("destination folder fail, :%s", destination.c_str());
    return out;
  }

  TreeStatistics statistics;
  root->GetStatistics(&statistics);
  if (callback != nullptr) {
    callback->BeginSave(static_cast<int32_t>(statistics.selected_files), statistics.selected_size);
  }

  bool stopped = false;
  bool ran = false;
  for (CFileNode* child = root->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    if (!IsTicked(child->GetRecord())) continue;
    TreeSaveJob job(callback, device, child, folder);
    job.SetObserver(options.observer);
    if (options.use_worker_thread) {
      job.Start();
      while (!job.IsDone()) {
        if (options.pump) options.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      job.Wait();
    } else {
      job.Run();
    }
    out.counts.Add(job.Counts());
    if (job.Result() == TreeSaveJob::kFailed) {
      // The destination went away during the save.
      out.error = job.Error();
      continue;
    }
    ran = true;
    if (!job.CreatedFolder().empty()) {
      // Several partitions saved: their folders sit side by side in the
      // destination, which is then the one folder to name.
      out.folder = out.folder.empty() ? job.CreatedFolder() : folder;
    }
    if (job.Result() == TreeSaveJob::kStopped) stopped = true;
  }
  if (out.folder.empty()) out.folder = folder;
  if (!ran && !out.error.empty()) {
    out.result = kSaveRunFailed;
  } else {
    out.result = stopped ? kSaveRunStopped : kSaveRunFinished;
  }
  return out;
}

}  // namespace cr

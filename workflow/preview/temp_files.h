#pragma once
// Temporary files for the preview and the thumbnails.
//
// Each process keeps its own private folder (mode 0700, made by mkdtemp under
// $TMPDIR, else /tmp) and creates its files there with O_EXCL | O_NOFOLLOW,
// then writes and reads them through their descriptors only. Nothing is ever
// opened by a name that another user could have prepared, so a link planted
// in the shared temporary folder cannot redirect recovered data.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace cr {

// The process's private temporary folder: made at first use, removed with
// what it holds at exit (or by Remove).
class TempFolder {
 public:
  static TempFolder& Get();

  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // False when the folder could not be made (the reason is logged).
  bool ok() const;
  // An open O_DIRECTORY descriptor of the folder, or -1.
  int fd() const;
  const std::filesystem::path& path() const;

  // Where file names come from (default: "`!@" and six random characters of
  // [A-Za-z0-9]). An empty function restores the default. For tests.
  void SetNameSource(std::function<std::string()> next_name);
  // The next name to try.
  std::string NextName();

  // Removes the folder and everything in it now; a later use makes a new one.
  // A forked child never removes its parent's folder.
  void Remove();
  // The folder's descriptor when this process has made it, else -1 (never
  // makes one).
  int FdIfMade() const;

 private:
  TempFolder() = default;
  ~TempFolder();
  void MakeLocked();

  mutable std::mutex mutex_;
  bool tried_ = false;
  int owner_ = 0;  // the process that made the folder
  int fd_ = -1;
  std::filesystem::path path_;
  std::function<std::string()> next_name_;
};

// One temporary file at a time. Each user (the preview, the thumbnail
// worker) has a holder of its own, so one never deletes the other's file.
class CTempPathNameSignle {
 public:
  CTempPathNameSignle() = default;
  ~CTempPathNameSignle();  // deletes its current file
  CTempPathNameSignle(const CTempPathNameSignle&) = delete;
  CTempPathNameSignle& operator=(const CTempPathNameSignle&) = delete;

  // Deletes the current file, then creates a new empty file in the private
  // folder, open for reading and writing. A name that exists (a file, a
  // link) is never opened: the next name is tried, up to 100 times. Returns
  // the descriptor (owned by the holder) or -1.
  int Create();
  int fd() const { return fd_; }
  // Empty when there is no file.
  const std::filesystem::path& path() const { return path_; }
  // Deletes (unlinks and closes) the current file; nothing when none.
  void Release();

 private:
  int fd_ = -1;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace cr

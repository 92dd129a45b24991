#pragma once
// Opening a file the program writes (a log, a report, a crash dump, a saved
// file) so that the write can only land in that file:
//  - never through a symbolic link (O_NOFOLLOW), and never in anything but a
//    regular file (a device node, a pipe or a socket under the name is left
//    alone; the open itself does not wait on a pipe);
//  - never in a file this process reads as a source (platform/source_files.h),
//    under whatever name or hard link;
//  - optionally never in a file that has other names (hard links);
//  - an existing file is emptied only after these checks, so a refused file is
//    never touched, and it keeps no rights beyond `mode`;
//  - the descriptor is close-on-exec; a file it creates gets `mode` (0600 by
//    default: logs, reports and dumps are private).

#include <sys/types.h>

#include <string>

namespace cr::platform {

struct OutputFileOptions {
  mode_t mode = 0600;
  bool truncate = true;      // empty an existing file
  bool append = false;       // O_APPEND
  bool single_link = false;  // refuse a file with more than one name
};

enum class OutputRefusal {
  kNone,
  kOpenFailed,   // the open itself failed: `error` is its errno (ELOOP for a link)
  kNotRegular,   // a folder, device node, pipe or socket has the name
  kSourceFile,   // the file is one the process reads as a source
  kOtherNames,   // single_link, and the file has other names
};

struct OutputFile {
  int fd = -1;        // open for writing; the caller closes it
  bool created = false;  // the file did not exist before
  OutputRefusal refusal = OutputRefusal::kNone;
  int error = 0;      // errno of a failed open or truncation
  bool ok() const { return fd >= 0; }
};

OutputFile OpenOutputFile(const std::string& path, const OutputFileOptions& options = {});
// The same for `name` inside the folder open as `dir_fd` (AT_FDCWD: the
// current folder).
OutputFile OpenOutputFileAt(int dir_fd, const std::string& name, const OutputFileOptions& options = {});

// One line for the user: "it is a symbolic link", "it is one of the files the
// source is read from", ... (no trailing period).
std::string OutputRefusalText(const OutputFile& file);

}  // namespace cr::platform

#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/read_only_file.h"
#include "platform/source_files.h"

namespace cr::platform {

OutputFile OpenOutputFileAt(int dir_fd, const std::string& name, const OutputFileOptions& options) {
  OutputFile out;
  auto refuse = [&out](OutputRefusal why, int error) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    out.refusal = why;
    out.error = error;
    return out;
  };
  if (name.empty()) return refuse(OutputRefusal::kOpenFailed, ENOENT);
  // O_NONBLOCK: a pipe planted under the name must not hold the open.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (options.append ? O_APPEND : 0);
  // First as a new file, to know whether it is ours; O_EXCL also fails on
  // any link under the name.
  do {
    out.fd = ::openat(dir_fd, name.c_str(), flags | O_EXCL, options.mode);
  } while (out.fd < 0 && errno == EINTR);
  if (out.fd >= 0) {
    out.created = true;
  } else if (errno == EEXIST) {
    do {
      out.fd = ::openat(dir_fd, name.c_str(), flags, options.mode);
    } while (out.fd < 0 && errno == EINTR);
  }
  if (out.fd < 0) return refuse(OutputRefusal::kOpenFailed, errno);

  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return refuse(OutputRefusal::kOpenFailed, errno);
  if (!S_ISREG(st.st_mode)) return refuse(OutputRefusal::kNotRegular, EINVAL);
  const auto id = IdentityOfDescriptor(out.fd);
  if (!id || IsSourceFile(*id)) return refuse(OutputRefusal::kSourceFile, EPERM);
  if (options.single_link && st.st_nlink > 1) return refuse(OutputRefusal::kOtherNames, EMLINK);
  if (options.truncate && !out.created) {
    if (st.st_size != 0 && ::ftruncate(out.fd, 0) != 0) return refuse(OutputRefusal::kOpenFailed, errno);
    // Replaced content gets no more rights than a new file: an old log
    // left readable by others becomes private.
    const mode_t narrowed = st.st_mode & 07777 & options.mode;
    if (narrowed != (st.st_mode & 07777)) ::fchmod(out.fd, narrowed);
  }
  // Writes block as usual from here on.
  const int status = ::fcntl(out.fd, F_GETFL);
  if (status >= 0) ::fcntl(out.fd, F_SETFL, status & ~O_NONBLOCK);
  return out;
}

OutputFile OpenOutputFile(const std::string& path, const OutputFileOptions& options) {
  return OpenOutputFileAt(AT_FDCWD, path, options);
}

std::string OutputRefusalText(const OutputFile& file) {
  switch (file.refusal) {
    case OutputRefusal::kNone: return {};
    case OutputRefusal::kOpenFailed:
      return file.error == ELOOP ? std::string("it is a symbolic link") : ErrorText(file.error);
    case OutputRefusal::kNotRegular: return "it is not a regular file";
    case OutputRefusal::kSourceFile: return "it is one of the files the source is read from";
    case OutputRefusal::kOtherNames: return "the file has other names (hard links)";
  }
  return {};
}

}  // namespace cr::platform

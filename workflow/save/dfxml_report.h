#pragma once
// The recovery report: a DFXML document (the Digital Forensics XML of the
// forensic tool chain) that says, for every file a save wrote, where its
// bytes came from on the medium, its times, its state and the SHA-256 of
// the bytes as written, and at the end which sectors the medium could not
// give.
//
// It is written as the files are saved. A report in a file is a well-formed
// document after every file: the closing part is written behind the last
// file object and overwritten by the next one, so a save that is stopped
// (or a program that is killed) leaves a report of what was written; the
// unreadable ranges come with the closing part of Finish. A report on a
// pipe gets its closing part at the end.
//
// The XML is written by this class itself: the document is flat and only
// needs its text escaped, and no dependency is worth that. Names that are
// not valid UTF-8, and control characters, are written as U+FFFD.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "workflow/save/save_jobs.h"

namespace cr {

struct ReportCreator {
  std::string program;       // "cardrecovery-cli"
  std::string version;
  std::string command_line;
  std::vector<std::string> libraries;  // "libewf 20140813", ...
};

struct ReportSource {
  std::string image_filename;  // as the user named it
  uint64_t image_size = 0;     // bytes of the medium
  std::string format;          // "raw", "E01", "VMDK", ...
};

// The DFXML namespace, and this program's own for what DFXML has no name
// for (the state of a found file, the mark of an incomplete file).
inline constexpr char kDfxmlNamespace[] = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
inline constexpr char kReportNamespace[] = "urn:x-cardrecovery:report";

class CDfxmlReport : public ISaveObserver {
 public:
  CDfxmlReport() = default;
  ~CDfxmlReport() override;
  CDfxmlReport(const CDfxmlReport&) = delete;
  CDfxmlReport& operator=(const CDfxmlReport&) = delete;

  // Creates (or empties) the report file before anything is scanned. False,
  // and one line in `error`, when it cannot be written there.
  bool Open(const std::string& path, std::string* error);
  // Writes to an open descriptor (standard output); it is not closed.
  void OpenDescriptor(int fd);

  // The head: who wrote the report, and what was read. `device` is the
  // device the saved files' extents address (the tree's device).
  void Begin(const ReportCreator& creator, const ReportSource& source, IStorageDev* device);
  // One file object (ISaveObserver).
  void FileSaved(CFileNode* node, int folder_fd, const std::string& name, const std::string& path) override;
  // The unreadable sectors and the end of the document. False when some
  // part of the report could not be written.
  bool Finish();
  // Removes a report file that Open made but that was never begun (also
  // done when the report goes away unbegun: the scan failed).
  void Discard();

  uint32_t FilesWritten() const { return files_; }
  bool Failed() const { return failed_; }

 private:
  void Write(const std::string& body);
  std::string Tail() const;

  int fd_ = -1;
  bool owns_fd_ = false;
  bool seekable_ = false;
  bool begun_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool created_ = false;
  std::string path_;
  uint64_t body_end_ = 0;
  uint32_t files_ = 0;
  IStorageDev* device_ = nullptr;
};

// Text for an XML element or attribute: escaped, valid UTF-8, no control
// characters.
std::string XmlEscape(const std::string& text);

}  // namespace cr

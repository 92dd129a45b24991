#pragma once
// Reads a DFXML recovery report back with a real XML parser (Python's):
// a report that is not well-formed XML fails to parse.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cr::test {

struct ReportRun {
  bool fill = false;
  bool unreadable = false;
  uint64_t img_offset = 0, file_offset = 0, len = 0;
};

struct ReportFile {
  std::string filename, state, sha256, mtime, atime, crtime;
  uint64_t filesize = 0;
  int alloc = -1;
  bool unreadable = false;
  bool has_runs = false;
  std::vector<ReportRun> runs;
};

struct Report {
  bool parsed = false;
  std::string error;  // what the parser said
  std::string program, program_version, image_filename, image_format;
  uint64_t image_size = 0;
  std::vector<ReportFile> files;
  std::vector<ReportRun> error_runs;
};

Report ReadReport(const std::filesystem::path& path);

}  // namespace cr::test

/*
 * Runs an embedded Python reader over a DFXML report and turns its tab-separated output back into
 * a Report. ReadReport writes the script to a per-process temporary file, runs it with python3
 * through RunCommand and deletes it. It then handles each output line by its first field: H fills
 * the header, F appends a file, R adds a run to the latest file, E adds an error run, and X ends
 * with the parser's message. A report counts as parsed only when an H line arrived.
 */
#include "tests/common/dfxml.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/common/process.h"

namespace cr::test {

namespace {

// Prints one line per item: H program image size format version, F name size alloc
// state sha mtime atime crtime unreadable has_runs, R (a run of the last F),
// E (an error run).
const char kReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
C = '{urn:x-cardrecovery:report}'
try:
    root = ET.parse(sys.argv[1]).getroot()
except Exception as e:
    print('X\t' + str(e).replace('\t', ' '))
    sys.exit(0)
def t(e, name):
    x = e.find(name)
    return x.text if x is not None and x.text is not None else '-'
src = root.find(D + 'source')
print('\t'.join(['H', t(root.find(D + 'creator'), D + 'program'), t(src, D + 'image_filename'),
                 t(src, D + 'image_size'), t(src, C + 'image_format'), t(root.find(D + 'creator'), D + 'version')]))
for fo in root.findall(D + 'fileobject'):
    runs = fo.find(D + 'byte_runs')
    h = fo.find(D + 'hashdigest')
    print('\t'.join(['F', t(fo, D + 'filename'), t(fo, D + 'filesize'), t(fo, D + 'alloc'), t(fo, C + 'state'),
                     h.text if h is not None and h.get('type') == 'sha256' else '-',
                     t(fo, D + 'mtime'), t(fo, D + 'atime'), t(fo, D + 'crtime'),
                     t(fo, C + 'unreadable'), '1' if runs is not None else '0']))
    for r in (runs.findall(D + 'byte_run') if runs is not None else []):
        print('\t'.join(['R', '1' if r.get('fill') == '0' else '0', r.get(C + 'unreadable', '0'),
                         r.get('img_offset', '0'), r.get('file_offset'), r.get('len')]))
er = root.find(D + 'error_runs')
for r in (er.findall(D + 'byte_run') if er is not None else []):
    print('\t'.join(['E', r.get('img_offset'), r.get('len')]))
)PY";

// getline drops a trailing empty field, so "a\t" gives one item and an empty line gives none; the
// callers' field-count checks rely on this.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) out.push_back(item);
  return out;
}

// "-" (the reader's mark for a missing element) and empty text read as 0; any other non-numeric
// text makes stoull throw.
uint64_t Number(const std::string& s) { return s == "-" || s.empty() ? 0 : std::stoull(s); }

}  // namespace

Report ReadReport(const std::filesystem::path& path) {
  Report report;
  // The pid in the name keeps test processes running at the same time from overwriting each
  // other's script.
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("cr-dfxml-reader-" + std::to_string(::getpid()) + ".py");
  {
    // The stream closes at the end of this block, so the script is flushed to disk before python3
    // reads it.
    std::ofstream out(script);
    out << kReader;
  }
  // Only the printed output is used, not the exit code; a file ElementTree rejects arrives as an X
  // line.
  const CommandResult r = RunCommand("python3 '" + script.string() + "' '" + path.string() + "'");
  std::filesystem::remove(script);
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto f = Split(line);
    if (f.empty()) continue;
    // An X line leaves the report unparsed, with the parser's message or "?" when the message
    // field is missing.
    if (f[0] == "X") {
      report.error = f.size() > 1 ? f[1] : "?";
      return report;
    }
    if (f[0] == "H" && f.size() >= 5) {
      report.parsed = true;
      report.program = f[1];
      report.image_filename = f[2];
      report.image_size = Number(f[3]);
      report.image_format = f[4];
      if (f.size() >= 6) report.program_version = f[5];
    } else if (f[0] == "F" && f.size() >= 11) {
      ReportFile file;
      file.filename = f[1];
      file.filesize = Number(f[2]);
      // "-" means the alloc element was absent and maps to -1, the struct's default.
      file.alloc = f[3] == "-" ? -1 : std::stoi(f[3]);
      file.state = f[4];
      file.sha256 = f[5];
      file.mtime = f[6];
      file.atime = f[7];
      file.crtime = f[8];
      file.unreadable = f[9] == "1";
      file.has_runs = f[10] == "1";
      report.files.push_back(file);
    } else if (f[0] == "R" && f.size() >= 6 && !report.files.empty()) {
      report.files.back().runs.push_back({f[1] == "1", f[2] == "1", Number(f[3]), Number(f[4]), Number(f[5])});
    } else if (f[0] == "E" && f.size() >= 3) {
      // Error runs reuse ReportRun with both flags set and file offset 0, because the reader
      // prints only their offset and length.
      report.error_runs.push_back({true, true, Number(f[1]), 0, Number(f[2])});
    }
  }
  // Neither an H nor an X line, for example when python3 could not run: the raw output goes into
  // the error to show what happened.
  if (!report.parsed && report.error.empty()) report.error = "no output from the reader: " + r.out;
  return report;
}

}  // namespace cr::test

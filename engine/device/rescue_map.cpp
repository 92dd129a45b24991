#include "engine/device/rescue_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/output_file.h"
#include "platform/read_only_file.h"
#include "platform/source_files.h"

namespace cr {

bool IsRescueStatus(char c) {
  return c == rescue::kNonTried || c == rescue::kNonTrimmed || c == rescue::kNonScraped ||
         c == rescue::kBadSector || c == rescue::kFinished;
}

CRescueMap::CRescueMap(uint64_t size) : size_(size) {
  if (size_ > 0) blocks_[0] = {size_, rescue::kNonTried};
}

void CRescueMap::Extend(uint64_t size) {
  if (size <= size_) return;
  const uint64_t old = size_;
  size_ = size;
  blocks_[old] = {size, rescue::kNonTried};
  Mark(old, size - old, rescue::kNonTried);  // merges with a non-tried end
}

void CRescueMap::SplitAt(uint64_t pos) {
  if (pos == 0 || pos >= size_) return;
  auto it = blocks_.upper_bound(pos);
  --it;  // the block holding pos
  if (it->first == pos) return;
  const Entry tail = it->second;
  it->second.end = pos;
  blocks_[pos] = tail;
}

void CRescueMap::Mark(uint64_t pos, uint64_t size, char status) {
  if (pos >= size_ || size == 0) return;
  const uint64_t end = size > size_ - pos ? size_ : pos + size;
  SplitAt(pos);
  SplitAt(end);
  blocks_.erase(blocks_.lower_bound(pos), blocks_.lower_bound(end));
  auto it = blocks_.emplace(pos, Entry{end, status}).first;
  // Merge with the neighbours of the same status.
  auto next = std::next(it);
  if (next != blocks_.end() && next->second.status == status) {
    it->second.end = next->second.end;
    blocks_.erase(next);
  }
  if (it != blocks_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.status == status) {
      prev->second.end = it->second.end;
      blocks_.erase(it);
    }
  }
}

std::vector<RescueBlock> CRescueMap::Blocks() const {
  std::vector<RescueBlock> out;
  out.reserve(blocks_.size());
  for (const auto& [pos, e] : blocks_) out.push_back({pos, e.end - pos, e.status});
  return out;
}

std::vector<RescueBlock> CRescueMap::BlocksWith(char status, uint64_t pos, uint64_t size) const {
  std::vector<RescueBlock> out;
  if (pos >= size_) return out;
  const uint64_t end = size > size_ - pos ? size_ : pos + size;
  auto it = blocks_.upper_bound(pos);
  if (it != blocks_.begin()) --it;
  for (; it != blocks_.end() && it->first < end; ++it) {
    if (it->second.status != status) continue;
    const uint64_t a = std::max(it->first, pos), b = std::min(it->second.end, end);
    if (a < b) out.push_back({a, b - a, status});
  }
  return out;
}

uint64_t CRescueMap::Total(char status) const {
  uint64_t total = 0;
  for (const auto& [pos, e] : blocks_) {
    if (e.status == status) total += e.end - pos;
  }
  return total;
}

uint64_t CRescueMap::Count(char status) const {
  return static_cast<uint64_t>(
      std::count_if(blocks_.begin(), blocks_.end(),
                    [status](const auto& b) { return b.second.status == status; }));
}

bool CRescueMap::Rescued(uint64_t pos, uint64_t size) const {
  if (size == 0) return true;
  if (pos >= size_ || size > size_ - pos) return false;
  auto it = blocks_.upper_bound(pos);
  --it;
  return it->second.status == rescue::kFinished && it->second.end >= pos + size;
}

std::string CRescueMap::Format(const std::vector<std::string>& comments) const {
  std::string out;
  char line[128];
  for (const auto& c : comments) out += "# " + c + "\n";
  out += "# current_pos  current_status  current_pass\n";
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n", current_pos,
                current_status, current_pass);
  out += line;
  out += "#      pos        size  status\n";
  for (const auto& [pos, e] : blocks_) {
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, e.end - pos,
                  e.status);
    out += line;
  }
  return out;
}

namespace {

// One number as C writes it (0x hex, 0 octal, decimal); false for anything else.
bool ParseNumber(const std::string& word, uint64_t* value) {
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
  if (errno != 0 || end == word.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

bool CRescueMap::Parse(std::string_view text, std::string* error) {
  auto fail = [&](size_t line, const std::string& why) {
    if (error) *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  std::istringstream in{std::string(text)};
  std::string line;
  size_t number = 0;
  bool have_status = false;
  std::vector<RescueBlock> blocks;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!have_status) {
      uint64_t pos = 0;
      if (w.size() < 2 || w.size() > 3 || !ParseNumber(w[0], &pos) || w[1].size() != 1) {
        return fail(number, "expected the current position and status");
      }
      const char s = w[1][0];
      if (!IsRescueStatus(s) && s != 'F' && s != 'G')
        return fail(number, "unknown status '" + w[1] + "'");
      uint64_t pass = 1;
      if (w.size() == 3 && (!ParseNumber(w[2], &pass) || pass == 0 || pass > 1000000)) {
        return fail(number, "bad pass number");
      }
      current_pos = pos;
      current_status = s;
      current_pass = static_cast<int>(pass);
      have_status = true;
      continue;
    }
    RescueBlock b;
    if (w.size() != 3 || !ParseNumber(w[0], &b.pos) || !ParseNumber(w[1], &b.size) ||
        w[2].size() != 1) {
      return fail(number, "expected pos, size and status");
    }
    b.status = w[2][0];
    if (!IsRescueStatus(b.status)) return fail(number, "unknown status '" + w[2] + "'");
    if (b.size == 0 || b.pos + b.size < b.pos) return fail(number, "bad block size");
    if (!blocks.empty() && b.pos < blocks.back().pos + blocks.back().size) {
      return fail(number, "block out of order or overlapping the one before");
    }
    blocks.push_back(b);
  }
  if (!have_status) return fail(number, "no status line: not a map file");
  const uint64_t size = blocks.empty() ? 0 : blocks.back().pos + blocks.back().size;
  blocks_.clear();
  size_ = size;
  if (size_ > 0) blocks_[0] = {size_, rescue::kNonTried};
  for (const auto& b : blocks) Mark(b.pos, b.size, b.status);
  return true;
}

bool ReadRescueMapFile(const std::string& path, CRescueMap* map, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path + ": " + platform::ErrorText(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  if (!map->Parse(text.str(), &why)) {
    if (error) *error = path + " " + why;
    return false;
  }
  return true;
}

bool WriteRescueMapFile(const std::string& path, const CRescueMap& map,
                        const std::vector<std::string>& comments, std::string* error) {
  // The rename would take the name of a file the process reads as a source.
  if (platform::IsSourceFile(path)) {
    if (error) *error = "cannot write " + path + ": it is one of the files the source is read from";
    return false;
  }
  const std::string temp = path + ".tmp";
  platform::OutputFileOptions options;
  options.mode = 0644;
  platform::OutputFile out = platform::OpenOutputFile(temp, options);
  if (!out.ok()) {
    if (error) *error = "cannot write " + temp + ": " + platform::OutputRefusalText(out);
    return false;
  }
  const std::string text = map.Format(comments);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int write_errno = errno;
  if (ok && ::fsync(out.fd) != 0) ok = false;
  ::close(out.fd);
  if (!ok) {
    if (error) *error = "cannot write " + temp + ": " + platform::ErrorText(write_errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot rename " + temp + " to " + path + ": " + platform::ErrorText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string FindRescueMapBeside(const std::string& image_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path image(image_path);
  if (image.has_extension()) {
    fs::path by_stem = image;
    by_stem.replace_extension(".map");
    if (by_stem != image && fs::is_regular_file(by_stem, ec)) return by_stem.string();
  }
  const std::string appended = image_path + ".map";
  if (fs::is_regular_file(appended, ec)) return appended;
  return {};
}

}  // namespace cr

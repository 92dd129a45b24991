// Fuzzes the LZNT1 decoder and the compressed copy of the file writer: the
// input is the medium; its first bytes choose the extents (real and sparse
// pieces) of a compressed file with 512-byte or 4 KiB clusters.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/lznt1.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "fuzz/fuzz_device.h"
#include "workflow/save/file_writer.h"

using namespace cr;

namespace {

// Makes one temporary folder per process on the first call and keeps its descriptor; later calls
// get the same descriptor, or -1 if the folder could not be made.
int Folder() {
  static int fd = [] {
    char path[] = "/tmp/cr_fuzz_lznt1_XXXXXX";
    const char* dir = mkdtemp(path);
    return dir != nullptr ? ::open(dir, O_RDONLY | O_DIRECTORY) : -1;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16 || size > 256 * 1024) return 0;
  std::vector<uint8_t> out(65536);
  // The output length is data[0]*256 mod 65537, at most 255*256 = 65280, so it stays within the
  // 65536-byte buffer.
  DecodeCompressionUnit(data, size, out.data(), static_cast<size_t>(data[0]) * 256 % 65537);
  DecodeLznt1Chunk(data, size, out.data(), 4096);

  fuzz::FuzzDevice dev(data, size, size / 512 + 64);
  const int32_t spc = (data[1] & 1) ? 8 : 1;
  auto* p = MakeNamedFolder(u"c.bin", 0);
  p->SetAttributes(kAttrCompressed);
  auto* runs = new CNoneResidentNTFSDataRunList();
  uint64_t clusters = 0;
  // Bytes 2 to 15 give seven extents: a set high bit makes a sparse piece (start -1), otherwise
  // the start is below 64, and each length is 0 to 19 clusters.
  for (size_t i = 2; i + 1 < 16; i += 2) {
    const int64_t length = data[i + 1] % 20;
    runs->AppendExtent((data[i] & 0x80) ? -1 : data[i] % 64, length);
    clusters += static_cast<uint64_t>(length);
  }
  p->SetDataRunList(runs);
  // Example: 10 clusters with spc 8 give 40960 bytes, plus up to 255 more from data[15].
  p->SetSize(clusters * static_cast<uint64_t>(spc) * 512 + data[15]);
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(MakeNamedFolder(u"1 NTFS", 0)));
  root->SetClusterGeometry(0, spc);
  auto* node = new CFileNode(p);
  root->AppendChild(node);
  FileWriter writer(nullptr, &dev);
  // When the save completes, the file on disk must be exactly the size set above.
  if (Folder() >= 0 && writer.SaveFile(node, Folder(), "c.bin") == kSaveDone) {
    struct stat st {};
    if (::fstatat(Folder(), "c.bin", &st, 0) != 0 || uint64_t(st.st_size) != p->GetSize()) std::abort();
  }
  return 0;
}

// Fuzzes a file's record with its extension records and data runs: the input
// is a small MFT (1024-byte records) on a device whose other sectors are the
// input's tail. Record 0 is the base record; its attribute list may name any
// record. The file record built from it, its extent list and the cluster map
// over it must stay inside what the device and the lists hold.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "fuzz/fuzz_device.h"

using namespace cr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1024 || size > 64 * 1024) return 0;
  fuzz::FuzzDevice dev(data, size, 4096);
  const uint32_t spc = 1u << (data[size - 1] % 4);
  // The MFT's runs come from the input's last bytes, as a run list.
  RunList mft;
  DecodeRunList(data + size - 64, 63, 0, &mft);
  if (mft.empty()) mft.push_back(RunEntry{0, 0, 64});
  std::vector<uint8_t> base(data, data + 1024);
  const std::vector<uint64_t> ext = ResolveExtensionRecords(base.data(), base.size(), 0, spc, 2, mft, &dev, 0);
  RecordAttributeSet set;
  if (!set.Open(base.data(), base.size(), 0, &dev, &ext)) return 0;
  uint64_t parent = 0;
  CNTFSFileProperties* p = BuildNtfsFileProperties(0, set, &parent);
  if (p == nullptr) return 0;
  RepairSizeFromClusters(p, spc);
  p->SetExtensionRecords(std::make_unique<std::vector<uint64_t>>(ext));
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(MakeNamedFolder(u"1 NTFS", 0)));
  root->SetClusterGeometry(0, static_cast<int32_t>(spc));
  auto* node = new CFileNode(p);
  root->AppendChild(node);
  std::vector<bool> bits;
  BuildClusterUseBitMap(root.get(), &bits, 1000 + data[0]);
  std::vector<uint8_t> buf(4096);
  size_t n = 0;
  ReadResidentData(node, &dev, buf.data(), buf.size(), &n);
  ReadEncryptionStream(node, &dev, buf.data(), buf.size(), &n);
  return 0;
}

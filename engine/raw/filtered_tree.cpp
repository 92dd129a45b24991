#include "engine/raw/filtered_tree.h"

#include <vector>

#include "engine/raw/raw_file_properties.h"
#include "support/string_table.h"

namespace cr {

namespace {

// The copy of a source node: a root stays a root.
CFileNode* CopyNode(CFileNode* src) {
  if (!src->IsFileSystemRoot()) return new CFileNode(src->GetRecord());
  auto* from = static_cast<CFileSystemNode*>(src);
  auto* to = new CFileSystemNode(src->GetRecord());
  uint64_t origin = 0;
  int32_t spc = 0;
  from->GetClusterGeometry(&origin, &spc);
  to->SetClusterGeometry(origin, spc);
  to->SetFileSystemType(from->GetFileSystemType());
  PartitionDescription d;
  from->GetPartitionDescription(&d);
  to->SetPartitionDescription(d);
  to->SetVolumeLabel(from->GetVolumeLabel(), from->GetVolumeLabelLength());
  return to;
}

void RecountRoots(CFileNode* top) {
  std::vector<CFileSystemNode*> roots;
  VisitBreadthFirst(top, [&roots](CFileNode* n) {
    if (n->IsFileSystemRoot()) roots.push_back(static_cast<CFileSystemNode*>(n));
  });
  // Innermost first; each recount walks its own subtree.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) (*it)->RecountStatistics();
}

}  // namespace

CFileSystemNode* BuildFilteredTree(CFileSystemNode* source, IFileFilter* filter) {
  if (!source) return nullptr;
  auto* root = new CFileSystemNode(CRAWFileProperties::MakeFolder(GetStringText(182)).release());
  root->SetClusterGeometry(0, 1);
  root->SetFileSystemType(kFsNone);
  PartitionDescription desc;
  desc.SetKind(kDescriptionWholeView);
  root->SetPartitionDescription(desc);

  IFileProperties* source_record = source->GetRecord();
  if (source_record) {
    // The view's root stands for the partition: its name and state.
    auto* record = static_cast<CRAWFileProperties*>(root->GetRecord());
    record->SetName(std::u16string(source_record->GetNameView()));
    record->SetState(source_record->GetState());
  }
  root->SetVolumeLabel(source->GetVolumeLabel(), source->GetVolumeLabelLength());

  // Depth-first copy with an explicit stack. A frame is a source folder, its
  // copy and the next child to look at; a finished frame hands its copy to
  // the frame below when anything was kept.
  struct Frame {
    CFileNode* src;
    CFileNode* dst;
    CFileNode* next;
    bool kept;
  };
  std::vector<Frame> stack;
  stack.push_back({source, root, source->GetFirstChild(), false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == nullptr) {
      Frame done = f;
      stack.pop_back();
      if (stack.empty()) break;
      Frame& parent = stack.back();
      if (done.kept) {
        parent.dst->PrependChild(done.dst);
        parent.kept = true;
      } else {
        delete done.dst->GetRecord();
        delete done.dst;
      }
      continue;
    }
    CFileNode* c = f.next;
    f.next = c->GetNextSibling();
    if (c->HasChildren()) {
      stack.push_back({c, CopyNode(c), c->GetFirstChild(), false});
      continue;
    }
    IFileProperties* rec = c->GetRecord();
    if (rec && !rec->IsFolder() && filter && filter->Matches(rec)) {
      f.dst->PrependChild(CopyNode(c));
      f.kept = true;
    } else {
      delete rec;
    }
  }

  uint64_t origin = 0;
  int32_t spc = 0;
  source->GetClusterGeometry(&origin, &spc);
  root->SetClusterGeometry(origin, spc);
  root->SetFileSystemType(source->GetFileSystemType());

  // Every record below the source root has been moved or deleted; what is
  // left are the source root's record and the nodes.
  delete source_record;
  source->SetRecord(nullptr);
  std::vector<CFileNode*> nodes;
  VisitBreadthFirst(source, [&nodes](CFileNode* n) { nodes.push_back(n); });
  for (CFileNode* n : nodes) delete n;

  RecountRoots(root);
  return root;
}

}  // namespace cr

#pragma once
// Small trees for the model tests: records with chosen attributes, sizes and
// states, and a record that reports its own deletion.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"

namespace cr::test {

// Counts how often each record was deleted (by name).
struct DeletionLog {
  std::map<std::u16string, int> deleted;
};

class TrackedRecord : public CMyFileProperties {
 public:
  TrackedRecord(const MyFileFields& fields, DeletionLog* log)
      : CMyFileProperties(fields), log_(log) {}
  ~TrackedRecord() override {
    if (log_ != nullptr) ++log_->deleted[std::u16string(GetNameView())];
  }

 private:
  DeletionLog* log_;
};

inline IFileProperties* MakeRecord(const std::u16string& name,
                                   uint16_t attributes, uint64_t size = 0,
                                   DeletionLog* log = nullptr) {
  MyFileFields f;
  f.name = name;
  f.attributes = attributes;
  f.size = size;
  f.valid_fields = kValidAllFileSystem;
  return new TrackedRecord(f, log);
}

// Adds nodes under a parent and remembers them by name.
class TreeBuilder {
 public:
  explicit TreeBuilder(DeletionLog* log = nullptr) : log_(log) {
    root_ = new CFileSystemNode(MakeRecord(u"root", kAttrFolder, 0, log_));
    nodes_[u"root"] = root_;
  }
  ~TreeBuilder() {
    if (root_ != nullptr) DisposeTree(root_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  CFileNode* Folder(const std::u16string& parent, const std::u16string& name) {
    return Add(parent, name, kAttrFolder, 0);
  }
  CFileNode* File(const std::u16string& parent, const std::u16string& name,
                  uint64_t size, uint16_t extra_attributes = 0) {
    return Add(parent, name, kAttrArchive | extra_attributes, size);
  }
  // A nested root (a partition under a whole-device view).
  CFileSystemNode* SubRoot(const std::u16string& parent,
                           const std::u16string& name) {
    auto* node = new CFileSystemNode(MakeRecord(name, kAttrFolder, 0, log_));
    nodes_.at(parent)->AppendChild(node);
    nodes_[name] = node;
    return node;
  }

  CFileSystemNode* root() const { return root_; }
  CFileNode* operator[](const std::u16string& name) const {
    return nodes_.at(name);
  }
  uint8_t State(const std::u16string& name) const {
    return nodes_.at(name)->GetRecord()->GetCheckState();
  }
  void SetState(const std::u16string& name, uint8_t state) {
    nodes_.at(name)->GetRecord()->SetCheckState(state);
  }
  // Gives up ownership (the test disposes of the tree itself).
  CFileSystemNode* Release() {
    CFileSystemNode* r = root_;
    root_ = nullptr;
    return r;
  }

 private:
  CFileNode* Add(const std::u16string& parent, const std::u16string& name,
                 uint16_t attributes, uint64_t size) {
    auto* node = new CFileNode(MakeRecord(name, attributes, size, log_));
    nodes_.at(parent)->AppendChild(node);
    nodes_[name] = node;
    return node;
  }

  DeletionLog* log_;
  CFileSystemNode* root_;
  std::map<std::u16string, CFileNode*> nodes_;
};

// The names of a node's children in list order.
inline std::u16string ChildNames(const CFileNode* parent) {
  std::u16string out;
  for (const CFileNode* c = parent->GetFirstChild(); c != nullptr;
       c = c->GetNextSibling()) {
    if (!out.empty()) out += u',';
    if (c->GetRecord() == nullptr) {
      out += u'-';
    } else {
      out += c->GetRecord()->GetNameView();
    }
  }
  return out;
}

}  // namespace cr::test

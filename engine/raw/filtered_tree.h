#pragma once
// A copy of a tree that keeps only the files a filter accepts and the folders
// that lead to them (the deleted-files view).

#include "engine/model/file_filter.h"
#include "engine/model/file_node.h"

namespace cr {

// Replaces the tree under `source` by a filtered copy and returns the copy's
// root. The kept records move into the copy; every other record, the source
// root's record and every source node are deleted, so `source` must not be
// used afterwards. A file-system root inside the tree stays a root (with its
// geometry, type, description and label) in the copy, so that its files are
// still read with their own cluster geometry. No recursion: any depth works.
CFileSystemNode* BuildFilteredTree(CFileSystemNode* source, IFileFilter* filter);

}  // namespace cr

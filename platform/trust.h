#pragma once
// What a root process may read, load or follow: only what root alone can write.
//
// A path is root-only writable when, walking it from / one name at a time, every folder on the
// way is root's and writable by no one else, and the object it names is root's and writable by
// no one else. Symbolic links on the way are followed and checked the same way; a link must
// itself be root's (as /bin -> usr/bin on a merged-usr system), so no one else can point it
// elsewhere after the check. A folder of root's that others may write is allowed on the way
// only when it is sticky (as /tmp): no one else can rename or remove root's entries in it, and
// the entry below it must be root's anyway.
//
// The checks are the one place of this rule; the registry, module loading, COM class lookup,
// the engines' databases and temporary folders use them.

#include <string>

namespace qz::trust {

// Whether this process runs as root and so must keep to root-only inputs.
bool actsAsRoot();

// Why `path` is not root-only writable (a short English reason naming the part that is not);
// empty when it is. The kind of the object is the caller's to check. With allowMissing, a path
// of which a part does not exist yet is fine when what exists of it is (a file root is about to
// create, with its folders).
std::string untrustedReason(const std::string& path, bool allowMissing = false);
inline bool isRootOnlyWritable(const std::string& path)
{
    return untrustedReason(path).empty();
}

// The same for a folder and everything directly in it: each entry must be a regular file or
// folder of root's that no one else can write (no symbolic links). For signature folders.
std::string untrustedFolderReason(const std::string& folder);

} // namespace qz::trust

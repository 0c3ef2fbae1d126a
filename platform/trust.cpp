/*
 * Decides whether a path can be changed by root alone and says in words why not. untrustedReason
 * walks the path from / by name, keeping the names still to come in one list and the real folders
 * already checked in another; a symbolic link is replaced by the names of its target, which are
 * then checked like the rest. untrustedFolderReason runs that walk on a folder and then looks at
 * each entry directly in it. An empty string means that no objection was found.
 */
#include "platform/trust.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::trust {
namespace {

constexpr int kMaxLinks = 40; // as the kernel's own limit

bool othersCanWrite(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Empty pieces are dropped, so "/a//b/" gives a and b, and "/" gives nothing.
std::deque<std::string> components(const std::string& path)
{
    std::deque<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            out.emplace_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& stack)
{
    std::string out;
    for (const std::string& name : stack)
        out += "/" + name;
    return out.empty() ? "/" : out;
}

std::string ownerText(const struct stat& st)
{
    return "owned by user " + std::to_string(st.st_uid);
}

} // namespace

bool actsAsRoot()
{
    return ::geteuid() == 0;
}

std::string untrustedReason(const std::string& path, bool allowMissing)
{
    if (path.empty())
        return "no path given";
    std::string absolute = path;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return std::string("cannot read the current folder: ") + std::strerror(errno);
        // Made absolute so that the folders above the current one are checked too.
        absolute = std::string(cwd) + "/" + path;
    }
    struct stat st = {};
    // The root folder has no name of its own in the list, so it is checked here. For the path "/"
    // this is the whole check.
    if (::lstat("/", &st) != 0 || st.st_uid != 0 || othersCanWrite(st))
        return "the root folder / can be changed by others than root";

    std::deque<std::string> pending = components(absolute);
    std::vector<std::string> resolved; // real folders walked so far, all checked
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".")
            continue;
        // Links have already been replaced by their targets, so the last entry of resolved is a
        // real folder and dropping it leads to its true parent. At / the step has no effect.
        if (name == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        resolved.push_back(name);
        const std::string current = joined(resolved);
        const bool last = pending.empty();
        // lstat looks at a link itself; stat would report its target and hide who owns the link.
        if (::lstat(current.c_str(), &st) != 0) {
            const int error = errno;
            // What does not exist yet is made by root, below what was checked.
            if (error == ENOENT && allowMissing)
                return {};
            return current + ": " + std::strerror(error);
        }
        if (S_ISLNK(st.st_mode)) {
            // Only root can have made or can change a link of root's in a checked folder.
            if (st.st_uid != 0)
                return "the symbolic link " + current + " is " + ownerText(st);
            // Ends the walk when links lead in a circle, as with a -> b and b -> a.
            if (++links > kMaxLinks)
                return current + ": too many symbolic links";
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t size = ::readlink(current.c_str(), target.data(), PATH_MAX);
            if (size < 0)
                return current + ": " + std::strerror(errno);
            const std::string link(target.data(), static_cast<std::size_t>(size));
            // The link's name gives way to its target. With /bin -> usr/bin, the path /bin/sh
            // continues as usr, bin, sh from /. A relative target starts at the link's folder, an
            // absolute one at / again.
            resolved.pop_back();
            if (!link.empty() && link.front() == '/')
                resolved.clear();
            std::deque<std::string> more = components(link);
            pending.insert(pending.begin(), more.begin(), more.end());
            continue;
        }
        if (st.st_uid != 0)
            return current + " is " + ownerText(st);
        if (!last) {
            if (!S_ISDIR(st.st_mode))
                return current + ": not a folder";
            // A sticky folder of root's keeps root's entries root's, so the walk may go on
            // through it to the next entry, which is checked in its turn.
            if (othersCanWrite(st) && !(st.st_mode & S_ISVTX))
                return "its folder " + current + " can be changed by others than root";
            continue;
        }
        // The last name gets no sticky exception: /tmp is accepted on the way to something else
        // but refused as the last name.
        if (othersCanWrite(st))
            return current + " can be changed by others than root";
    }
    return {};
}

std::string untrustedFolderReason(const std::string& folder)
{
    if (std::string why = untrustedReason(folder); !why.empty())
        return why;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return folder + ": " + std::strerror(errno);
    // On success the directory stream owns fd and closedir closes both; on failure fd must be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return folder + ": " + std::strerror(errno);
    }
    std::string reason;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st = {};
        // This path serves the messages. The lookup below goes through the open folder, so it
        // concerns the folder that is being listed.
        const std::string path = folder + "/" + entry->d_name;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            reason = path + ": " + std::strerror(errno);
        else if (S_ISLNK(st.st_mode))
            reason = path + " is a symbolic link";
        else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            reason = path + ": neither a file nor a folder";
        else if (st.st_uid != 0)
            reason = path + " is " + ownerText(st);
        else if (othersCanWrite(st))
            reason = path + " can be changed by others than root";
        // The first objection is enough and ends the listing.
        if (!reason.empty())
            break;
    }
    ::closedir(dir);
    return reason;
}

} // namespace qz::trust

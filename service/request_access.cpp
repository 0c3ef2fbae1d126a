#include "service/request_access.h"

#include <algorithm>
#include <cerrno>
#include <deque>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace qz::svc {
namespace {

constexpr int kMaxLinks = 40;

std::deque<std::string> components(const std::string& path)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::optional<Principal> memberOf(uid_t owner, gid_t group)
{
    struct passwd entry
    {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return std::nullopt;
    }
    groups.resize(static_cast<std::size_t>(count));
    if (std::find(groups.begin(), groups.end(), group) == groups.end())
        return std::nullopt;
    return Principal{owner, groups};
}

RequestedFile refused(std::string reason)
{
    RequestedFile file;
    file.outcome = OpenOutcome::Refused;
    file.reason = std::move(reason);
    return file;
}

RequestedFile missing()
{
    RequestedFile file;
    file.outcome = OpenOutcome::Missing;
    file.reason = "not found";
    return file;
}

} // namespace

bool permits(const struct stat& st, const Principal& who, unsigned want)
{
    unsigned bits;
    if (who.uid && *who.uid == st.st_uid)
        bits = (st.st_mode >> 6) & 7;
    else if (std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end())
        bits = (st.st_mode >> 3) & 7;
    else
        bits = st.st_mode & 7;
    return (bits & want) == want;
}

bool mayReadAlongPath(const std::vector<struct stat>& folders, const struct stat& file,
                      const Principal& who)
{
    for (const struct stat& folder : folders)
        if (!permits(folder, who, 1))
            return false;
    return permits(file, who, 4);
}

RequestPolicy currentPolicy()
{
    RequestPolicy policy;
    policy.enforce = ::geteuid() == 0;
    struct group entry
    {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r("brevanthorix", &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        policy.productGroup = found->gr_gid;
    const gid_t group = policy.productGroup;
    policy.memberPrincipal = [group](uid_t owner) { return memberOf(owner, group); };
    return policy;
}

RequestedFile openRequestedFile(const std::string& path, const RequestPolicy& policy)
{
    if (path.empty() || path.front() != '/')
        return refused("not an absolute path");
    std::deque<std::string> parts = components(path);
    if (parts.empty())
        return refused("not a file");
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            return refused("a path with . or ..");

    std::vector<struct stat> folders;
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return refused("the root folder cannot be opened");
    int links = 0;
    for (;;) {
        struct stat st
        {};
        if (::fstat(folder.get(), &st) != 0)
            return refused("a folder's status cannot be read");
        folders.push_back(st);
        const std::string name = parts.front();
        parts.pop_front();
        UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return errno == ENOENT || errno == ENOTDIR ? missing() : refused("cannot be opened");
        struct stat entry
        {};
        if (::fstat(next.get(), &entry) != 0)
            return refused("status cannot be read");
        if (S_ISLNK(entry.st_mode)) {
            // Only a root-owned link on the way is followed; the object itself never is.
            if (parts.empty())
                return refused("a symbolic link");
            if (entry.st_uid != 0 || ++links > kMaxLinks)
                return refused("a symbolic link on the way");
            std::string target(4096, '\0');
            const ssize_t length =
                ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
                return refused("a symbolic link that cannot be read");
            target.resize(static_cast<std::size_t>(length));
            std::deque<std::string> targetParts = components(target);
            for (const std::string& part : targetParts)
                if (part == "." || part == "..")
                    return refused("a symbolic link with . or ..");
            parts.insert(parts.begin(), targetParts.begin(), targetParts.end());
            if (parts.empty())
                return refused("a symbolic link");
            if (target.front() == '/') {
                folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!folder)
                    return refused("the root folder cannot be opened");
            } else {
                // Go on from the link's own folder, whose status is already on the list.
                folders.pop_back();
            }
            continue;
        }
        if (!parts.empty()) {
            if (!S_ISDIR(entry.st_mode))
                return missing();
            folder = std::move(next);
            continue;
        }
        if (!S_ISREG(entry.st_mode))
            return refused("not a regular file");
        RequestedFile file;
        Principal member{std::nullopt, {policy.productGroup}};
        file.groupReadable = mayReadAlongPath(folders, entry, member);
        if (policy.enforce && !file.groupReadable) {
            std::optional<Principal> owner =
                policy.memberPrincipal ? policy.memberPrincipal(entry.st_uid) : std::nullopt;
            if (!owner || !mayReadAlongPath(folders, entry, *owner))
                return refused("not readable by the product group");
        }
        // Reopen the very file for reading through its descriptor, never by name again.
        const std::string self = "/proc/self/fd/" + std::to_string(next.get());
        file.fd.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!file.fd)
            return refused("cannot be opened for reading");
        if (::fstat(file.fd.get(), &file.st) != 0 || file.st.st_ino != entry.st_ino ||
            file.st.st_dev != entry.st_dev)
            return refused("changed while opened");
        file.outcome = OpenOutcome::Opened;
        return file;
    }
}

} // namespace qz::svc

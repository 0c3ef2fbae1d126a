// QzSetAv: "/installall" makes the installation of the program folder it runs from (as root the
// system installation, otherwise the user's own), "/uninstallall" removes exactly that again.
//
//   QzSetAv /installall [/root DIR] [/nostart]
//   QzSetAv /uninstallall [/root DIR] [/purge]
//
// /root writes every system path below DIR (a staging root, as for a package build); /nostart
// leaves the service and the timer alone; /purge also removes the service's backups and logs.
// Exit status: 0 done, 1 failed, 2 bad arguments.

#include <cstdio>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "components/QzSetAv/installer.h"
#include "platform/paths.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: QzSetAv /installall [/root DIR] [/nostart]\n"
                         "       QzSetAv /uninstallall [/root DIR] [/purge]\n");
    return 2;
}

// A staged installation makes files only: no group, no service, no systemd.
class StagedSystemActions : public qz::setav::SystemActions
{
public:
    std::optional<gid_t> productGroup() override { return qz::paths::productGroupId(); }
    bool createProductGroup(std::string& error) override
    {
        error = "not on a staging root";
        return false;
    }
    bool removeProductGroup(std::string& error) override { return createProductGroup(error); }
    bool runService(const std::string&, std::string& error) override
    {
        return createProductGroup(error);
    }
    bool systemctl(bool, const std::vector<std::string>&, std::string& error) override
    {
        return createProductGroup(error);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const bool install = strcasecmp(argv[1], "/installall") == 0;
    const bool remove = strcasecmp(argv[1], "/uninstallall") == 0;
    if (!install && !remove)
        return usage();
    std::string base = "/";
    bool purge = false;
    bool noStart = false;
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "/root") == 0 && i + 1 < argc && argv[i + 1][0] == '/')
            base = argv[++i];
        else if (remove && strcasecmp(argv[i], "/purge") == 0)
            purge = true;
        else if (install && strcasecmp(argv[i], "/nostart") == 0)
            noStart = true;
        else
            return usage();
    }

    const std::string program = qz::paths::programFolder();
    const bool root = ::geteuid() == 0;
    // Under a staging root the program folder is where it will be installed: the part of the
    // running program's folder below DIR.
    std::string final = program;
    if (base != "/") {
        if (!program.starts_with(base + "/")) {
            std::fprintf(stderr, "QzSetAv: %s is not below %s\n", program.c_str(), base.c_str());
            return 1;
        }
        final = program.substr(base.size());
    }
    const qz::setav::Layout layout =
        root ? qz::setav::systemLayout(final, base) : qz::setav::userLayout(final, base);
    qz::setav::RealSystemActions real(program);
    StagedSystemActions staged;
    qz::setav::SystemActions& system =
        base == "/" ? static_cast<qz::setav::SystemActions&>(real) : staged;

    qz::setav::InstallOptions options;
    options.startService = !noStart && base == "/";
    options.enableTimer = !noStart && base == "/";
    const qz::setav::Report report = install ? qz::setav::installAll(layout, system, options)
                                             : qz::setav::uninstallAll(layout, system, purge);
    std::printf("%s\n",
                root ? "system installation" : "user installation (no real-time protection)");
    for (const std::string& line : report.done)
        std::printf("  %s\n", line.c_str());
    for (const std::string& line : report.warnings)
        std::fprintf(stderr, "QzSetAv: warning: %s\n", line.c_str());
    for (const std::string& line : report.errors)
        std::fprintf(stderr, "QzSetAv: %s\n", line.c_str());
    return report.ok() ? 0 : 1;
}

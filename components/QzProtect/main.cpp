// QzProtect: keeps the protection service running.
#include <cstdio>
#include <string_view>

#include "components/QzProtect/protector.h"

namespace {

constexpr const char* kUsage =
    "Usage: QzProtect [--help]\n"
    "The Brevanthorix protector: started by the protection service, it watches the service and\n"
    "starts it again when it has stopped, until it gets SIGTERM or SIGINT. It takes no\n"
    "arguments. Exit status: 0 on a normal end, 2 for a wrong argument.\n";

} // namespace

int main(int argc, char** argv)
{
    // Only the first argument is looked at. Help goes to standard output with status 0; anything
    // else, even an empty string, ends with status 2 before the watch loop starts, so a mistyped
    // call does not leave a watchdog running.
    if (argc > 1) {
        const std::string_view argument = argv[1];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "QzProtect: unexpected argument %s\n%s", argv[1], kUsage);
        return 2;
    }
    return qz::protect::runProtector();
}

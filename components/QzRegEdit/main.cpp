// QzRegEdit: imports registry files into the registry store and exports keys to REGEDIT4 files.
//
//   QzRegEdit /S <file>          import silently (exit 0: all lines, 1: some failed, 2: unreadable)
//   QzRegEdit <file>             import and print a summary
//   QzRegEdit /E <file> <key>    export a key with its subkeys ("-": standard output)
//
// Options are case-insensitive and start with '/' or '-'. The hives are the normal ones: the
// machine hive beside this program, the user hive under $XDG_CONFIG_HOME.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quarantine/regedit4.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSomeLinesFailed = 1;
// Covers bad arguments as well as an import or export that did not take place. Warnings during an
// export do not lead here.
constexpr int kExitFailed = 2;

void printUsage(std::FILE* out)
{
    std::fputs("Usage: QzRegEdit [/S] <file.reg>        import a registry file\n"
               "       QzRegEdit [/S] /E <file.reg> <key>  export a key, e.g.\n"
               "                 /E out.reg \"HKEY_CURRENT_USER\\Software\\X\"\n"
               "                 (file \"-\": standard output)\n"
               "  /S  silent: report only failures (on stderr)\n"
               "Imports REGEDIT4 files into the product's registry store, or exports a key.\n"
               "Exit status: 0 done, 1 some lines of the file failed, 2 nothing done.\n",
               out);
}

// What the command line asked for. Operands keep their order: the file first, then the key for an
// export. When parseArguments() returns true their count fits the mode, which is why runImport()
// and runExport() index them without a check.
struct Arguments
{
    bool silent = false;
    bool exportKey = false;
    bool help = false;
    std::vector<std::string> operands;
};

// An option is '/' or '-' and one letter ("/tmp/x.reg" stays a path); "--" ends the options.
bool parseArguments(int argc, char** argv, Arguments& args)
{
    // Once "--" has set this, every later argument is an operand, so a file named "-s" can be
    // imported with "-- -s".
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsDone && arg == "--") {
            optionsDone = true;
            continue;
        }
        // Must come before the test for other "--" words, which would refuse it as unknown.
        if (!optionsDone && arg == "--help") {
            args.help = true;
            continue;
        }
        if (!optionsDone && arg.starts_with("--")) {
            std::fprintf(stderr, "QzRegEdit: unknown option %s\n", argv[i]);
            return false;
        }
        // The length test keeps a lone "-" an operand, which /E needs for standard output, and
        // leaves longer words such as "-silent" as file names. A two-byte path such as "/x" is
        // taken for an option unless "--" precedes it.
        if (!optionsDone && arg.size() == 2 && (arg[0] == '/' || arg[0] == '-')) {
            switch (arg[1]) {
            case 's':
            case 'S':
                args.silent = true;
                // This continues the for loop, not just the switch; a break would fall through to
                // the line that stores operands, and the option would be counted as a file.
                continue;
            case 'e':
            case 'E':
                args.exportKey = true;
                continue;
            case '?':
            case 'h':
            case 'H':
                args.help = true;
                continue;
            default:
                std::fprintf(stderr, "QzRegEdit: unknown option %s\n", argv[i]);
                return false;
            }
        }
        args.operands.emplace_back(arg);
    }
    // Counted only after the loop, because /E may follow its operands: "out.reg KEY /E" gives two
    // operands and passes just like "/E out.reg KEY".
    const std::size_t wanted = args.exportKey ? 2u : 1u;
    if (args.operands.size() != wanted && !args.help) {
        std::fprintf(stderr, "QzRegEdit: %s\n",
                     args.exportKey ? "/E takes a file and a key"
                                    : (args.operands.empty() ? "no file to import"
                                                             : "one file to import, not more"));
        return false;
    }
    // False is possible here without any message: help skips the count error above, so "--help"
    // alone arrives with no operands. The caller has to test help before this result.
    return args.operands.size() == wanted;
}

int runImport(const Arguments& args)
{
    const std::string& file = args.operands[0];
    const qz::regedit4::ImportResult result = qz::regedit4::importFile(file);
    if (result.status != qz::regedit4::ImportStatus::Imported) {
        std::fprintf(stderr, "QzRegEdit: %s: %s\n", file.c_str(), result.message.c_str());
        return kExitFailed;
    }
    // Failed lines are reported even with /S, which only drops the summary.
    for (const auto& error : result.errors)
        std::fprintf(stderr, "QzRegEdit: %s:%d: %s: %s\n", file.c_str(), error.line,
                     error.reason.c_str(), error.text.c_str());
    // The list of errors may be shorter than the count of failed lines. With 120 failures and 100
    // entries, the rest is reported as "20 more lines failed". The comparison also keeps the
    // unsigned subtraction from wrapping below zero.
    if (static_cast<std::size_t>(result.linesFailed) > result.errors.size())
        std::fprintf(stderr, "QzRegEdit: %s: %zu more lines failed\n", file.c_str(),
                     static_cast<std::size_t>(result.linesFailed) - result.errors.size());
    if (!args.silent)
        std::printf("%s: %d lines imported, %d lines failed\n", file.c_str(), result.linesImported,
                    result.linesFailed);
    return result.linesFailed == 0 ? kExitOk : kExitSomeLinesFailed;
}

int runExport(const Arguments& args)
{
    const std::string& file = args.operands[0];
    const std::string& key = args.operands[1];
    const qz::regedit4::ExportResult result =
        qz::regedit4::exportKey(qz::text::fromAnsi(key), file);
    if (result.status != qz::regedit4::ExportStatus::Exported) {
        std::fprintf(stderr, "QzRegEdit: %s\n", result.message.c_str());
        return kExitFailed;
    }
    // Neither list changes the exit status: names that were altered or left out are warnings on
    // standard error, and the export still ends with 0.
    for (const auto& path : result.inexact)
        std::fprintf(stderr, "QzRegEdit: warning: the code page cannot hold %s exactly\n",
                     path.c_str());
    for (const auto& path : result.leftOut)
        std::fprintf(stderr, "QzRegEdit: warning: %s left out (line break in its name)\n",
                     path.c_str());
    // Streamed text may be our standard output: the summary must not land in it.
    if (!args.silent)
        std::fprintf(result.streamed ? stderr : stdout,
                     "%s: %d keys and %d values exported to %s\n", key.c_str(), result.keys,
                     result.values, file.c_str());
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    const bool valid = parseArguments(argc, argv, args);
    // Help wins over a failed parse: "--help /x" still prints the usage on standard output and
    // exits with 0. In "/x --help" the parse stops at the wrong option before it sees the help,
    // and the status is 2.
    if (args.help) {
        printUsage(stdout);
        return kExitOk;
    }
    if (!valid) {
        printUsage(stderr);
        return kExitFailed;
    }
    return args.exportKey ? runExport(args) : runImport(args);
}

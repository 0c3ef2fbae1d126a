// QzLog: the log databases from a terminal. Lists a log file newest first (whole days with
// --from/--to, as the log viewer searches), appends an entry, or creates an empty file.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "records/write_log.h"

namespace {

using namespace qz::records;

// Scripts read these numbers and kUsage prints the same list, so a changed or new code has to be
// changed in both places.
enum ExitCode {
    kOk = 0,
    kFailed = 1,
    kBadArguments = 2,
    kMissingFile = 3,
    kWrongPassword = 4,
    kDamaged = 5,
};

constexpr const char* kUsage =
    "usage: QzLog list <file> [--from YYYY/MM/DD] [--to YYYY/MM/DD] [--password TEXT]\n"
    "       QzLog add <file> <type> <name> <contents> [--password TEXT]\n"
    "       QzLog create <file> [log|schedule] [--password TEXT]\n"
    "Reads and writes the product's log and schedule databases (LogScan.Qzf, ...).\n"
    "\n"
    "list    prints the entries newest first, one a line: level, date, name, contents,\n"
    "        separated by tabs (tab, line break and backslash inside a field print as\n"
    "        \\t, \\n and \\\\). --from and --to take whole days, both inclusive.\n"
    "add     appends an entry stamped with the current time; type 0 normal, 1 error,\n"
    "        other information. The file must exist.\n"
    "create  makes an empty log (default) or schedule file; an existing file is left alone.\n"
    "Without --password the database password setting is used. '--' ends the options.\n"
    "Exit codes: 0 done, 1 failed, 2 bad arguments, 3 no such file, 4 wrong password,\n"
    "5 damaged or unknown file.\n";

struct Arguments
{
    // Holds the words after the command in the order given, so for add index 0 is the file, 1 the
    // type, 2 the name and 3 the contents.
    std::vector<std::string> positional;
    // An unset option stays nullopt, which differs from one given with nothing after the equals
    // sign: "--password=" still counts as a password that was given.
    std::optional<std::string> from, to, password;
};

struct Day
{
    int year = 0, month = 0, day = 0;
};

// Hands code back so that a command can report and leave in one return statement.
int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "QzLog: %s\n", message.c_str());
    return code;
}

int usageError(const std::string& message)
{
    std::fprintf(stderr, "QzLog: %s\n%s", message.c_str(), kUsage);
    return kBadArguments;
}

// NewerVersion shares code 5 with Damaged, and a DatabaseError without a case of its own ends as
// 1, so a new enumerator stays a plain failure until it is listed here.
int exitCodeOf(DatabaseError error)
{
    switch (error) {
    case DatabaseError::None:
        return kOk;
    case DatabaseError::Missing:
        return kMissingFile;
    case DatabaseError::WrongPassword:
        return kWrongPassword;
    case DatabaseError::Damaged:
    case DatabaseError::NewerVersion:
        return kDamaged;
    default:
        return kFailed;
    }
}

// Splits options from positional arguments; false with a message on a malformed option.
bool parseArguments(int argc, char** argv, Arguments& out, std::string& error)
{
    bool optionsEnded = false;
    // Starts at 2 because argv[1] is the command, which main reads itself.
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Only a double dash marks an option, so a type such as "-1" passes as positional. A name
        // or contents that begins with two dashes needs a "--" before it.
        if (optionsEnded || arg.size() < 2 || arg.substr(0, 2) != "--") {
            out.positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // Cuts at the first equals sign only, so "--password=a=b" gives the name "--password" and
        // the value "a=b".
        if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            value = std::string(arg.substr(equals + 1));
        }
        // Points at the field to fill, so both spellings of an option end in the same assignment
        // and a repeated option keeps its last value.
        std::optional<std::string>* target = name == "--from"       ? &out.from
                                             : name == "--to"       ? &out.to
                                             : name == "--password" ? &out.password
                                                                    : nullptr;
        if (!target) {
            error = "unknown option " + std::string(name);
            return false;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = "option " + std::string(name) + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like, even "--", and steps past it so that
            // it isn't read again as a positional.
            value = argv[++i];
        }
        *target = std::move(value);
    }
    return true;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A calendar day written "YYYY/MM/DD".
std::optional<Day> parseDay(std::string_view text)
{
    // The length test comes first because the fixed positions read here and below exist only in a
    // text of ten characters.
    if (text.size() != 10 || text[4] != '/' || text[7] != '/')
        return std::nullopt;
    // Accepts digits only, so signs and blanks are refused; with at most four digits the int
    // cannot overflow.
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    // The month must be known to lie in 1 to 12 before it indexes kDays below.
    if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12 || *day < 1)
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // For 2024/02 this gives 28 + 1 = 29; for 2023/02 it stays 28, so 2023/02/29 is refused.
    const int last = kDays[*month - 1] + (*month == 2 && isLeapYear(*year) ? 1 : 0);
    if (*day > last)
        return std::nullopt;
    return Day{*year, *month, *day};
}

// Works byte by byte on UTF-8, which is sound because the bytes of a multibyte character never
// equal an ASCII one. Doubling the backslash keeps a field's own "\t" apart from an escaped tab.
std::string escapeField(std::u16string_view field)
{
    std::string out;
    for (const char c : qz::text::toUtf8(field)) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

CQzLogDatabase accessObject(const Arguments& arguments)
{
    return arguments.password ? CQzLogDatabase(qz::text::fromUtf8(*arguments.password))
                              : CQzLogDatabase();
}

// The same choice as accessObject, but as a text for the calls that take the password as an
// argument.
std::u16string passwordOf(const Arguments& arguments)
{
    return arguments.password ? qz::text::fromUtf8(*arguments.password) : databasePassword();
}

int listCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return usageError("list takes one file");
    std::optional<Day> from, to;
    // The assignment inside the condition is intended: it runs only when the option was given, and
    // a malformed day ends the command before the file is opened.
    if (arguments.from && !(from = parseDay(*arguments.from)))
        return usageError("--from needs a day as YYYY/MM/DD, not \"" + *arguments.from + "\"");
    if (arguments.to && !(to = parseDay(*arguments.to)))
        return usageError("--to needs a day as YYYY/MM/DD, not \"" + *arguments.to + "\"");

    CQzLogDatabase db = accessObject(arguments);
    if (!db.open(arguments.positional[0]))
        return fail(exitCodeOf(db.lastError().code), db.lastError().message);
    std::optional<RecordSet> rows;
    // One bound is enough to search by range; the other side is then left open by a filler text.
    if (from || to) {
        // The end text the viewer builds: the last day's date with its day plus one.
        const std::u16string start = from ? logDayText(from->year, from->month, from->day) : u"";
        // U+FFFF is the highest UTF-16 unit, so it stands above any written date as the open end.
        // The extra day is already added by logSearchEndText and must not be added here too.
        const std::u16string end =
            to ? logSearchEndText(to->year, to->month, to->day) : std::u16string(u"\uFFFF");
        rows = selectLogRange(db, start, end);
    } else {
        rows = selectAllLogs(db);
    }
    if (!rows) {
        // Copied before close so that the message reported is the one from the failed query.
        const DatabaseStatus status = db.lastError();
        db.close();
        return fail(kFailed, status.message + " (not a log database?)");
    }
    std::string out;
    // Collects the whole list first, so the database is closed before the output is written and a
    // slow reader of stdout doesn't keep it open. No rows means no output and still exit code 0.
    for (; !rows->atEnd(); rows->moveNext()) {
        out += escapeField(logLevelWord(rows->field(u"LOG_TYPE"))) + '\t' +
               escapeField(rows->field(u"LOG_DATE")) + '\t' +
               escapeField(rows->field(u"LOG_NAME")) + '\t' +
               escapeField(rows->field(u"LOG_Contents")) + '\n';
    }
    rows->close();
    db.close();
    // The flush matters because stdout is buffered: a full disk may show only there, and without
    // the test the command would report success for a lost list.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        return fail(kFailed, "cannot write the list");
    return kOk;
}

int addCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 4)
        return usageError("add takes a file, a type, a name and the contents");
    // parseArguments accepts every option for every command, so a command has to turn away those
    // it has no use for.
    if (arguments.from || arguments.to)
        return usageError("--from and --to belong to list");
    const std::string& typeText = arguments.positional[1];
    int type = 0;
    const auto [end, error] =
        std::from_chars(typeText.data(), typeText.data() + typeText.size(), type);
    // Comparing end with the end of the text refuses trailing characters: "12x" converts to 12 but
    // stops at the x. A number too large for int comes back as an error.
    if (typeText.empty() || error != std::errc() || end != typeText.data() + typeText.size())
        return usageError("the type must be a whole number, not \"" + typeText + "\"");
    const DatabaseStatus status = appendLog(arguments.positional[0], passwordOf(arguments), type,
                                            qz::text::fromUtf8(arguments.positional[2]),
                                            qz::text::fromUtf8(arguments.positional[3]));
    if (status.code != DatabaseError::None)
        return fail(exitCodeOf(status.code), status.message);
    return kOk;
}

int createCommand(const Arguments& arguments)
{
    if (arguments.positional.empty() || arguments.positional.size() > 2)
        return usageError("create takes a file and optionally log or schedule");
    if (arguments.from || arguments.to)
        return usageError("--from and --to belong to list");
    TableKind kind = TableKind::Log;
    if (arguments.positional.size() == 2) {
        // The words must match exactly, so "Log" is refused and doesn't fall back to the default
        // kind.
        if (arguments.positional[1] == "schedule")
            kind = TableKind::Schedule;
        else if (arguments.positional[1] != "log")
            return usageError("the kind is log or schedule, not \"" + arguments.positional[1] +
                              "\"");
    }
    CQzLogDatabase db;
    // A failure here always exits with 1; the finer codes of exitCodeOf are not used for create.
    if (!db.create(arguments.positional[0], kAdminUser, passwordOf(arguments), kTableName, kind))
        return fail(kFailed, db.lastError().message);
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usageError("no command");
    const std::string_view command = argv[1];
    // Help that was asked for goes to stdout with code 0, while usageError prints the same text to
    // stderr with code 2. Testing it before the options lets it work whatever follows.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    Arguments arguments;
    std::string error;
    // Runs before the command word is checked, so an unknown command with a bad option is reported
    // for the option.
    if (!parseArguments(argc, argv, arguments, error))
        return usageError(error);
    if (command == "list")
        return listCommand(arguments);
    if (command == "add")
        return addCommand(arguments);
    if (command == "create")
        return createCommand(arguments);
    return usageError("unknown command \"" + std::string(command) + "\"");
}

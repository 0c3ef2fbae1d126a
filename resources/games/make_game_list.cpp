// Build tool: turns the game list (games.tsv: display name, process file name, genre, maker,
// tab-separated, one game a line; '#' starts a comment line) into the game database
// GameMode.sdl. A bad line fails with its line number and leaves no output behind.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "records/log_database.h"
#include "records/statements.h"

namespace {

// One parsed line as raw UTF-8 bytes; parse() lets no empty field through.
struct Game
{
    std::string name, processName, genre, company;
};

// True when the bytes are well-formed UTF-8 (the converter keeps bad bytes as lone surrogates).
bool isUtf8(const std::string& bytes)
{
    const std::u16string wide = qz::text::fromUtf8(bytes);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        // A high surrogate followed by a low one is a valid pair, as for characters above U+FFFF.
        // Both units are skipped, so the test below meets only unpaired ones, which mark bad
        // bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    return true;
}

bool hasOuterBlank(const std::string& field)
{
    // Only the ends are tested: "Star Game" passes, "Star " does not.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    return !field.empty() && (blank(field.front()) || blank(field.back()));
}

// Parses the list; on a bad line returns false with "file:line: reason" in error.
bool parse(const std::string& file, const std::string& content, std::vector<Game>& games,
           std::string& error)
{
    // Holds the names in upper case, so "Game.exe" and "GAME.EXE" count as the same process.
    std::set<std::string> processNames;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // A last line without a line feed runs to the end of the content; start then becomes size
        // + 1 and ends the loop.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the file.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // Returns false itself, so that "return bad(...)" sets the message and fails the parse in
        // one step.
        const auto bad = [&](const std::string& reason) {
            error = file + ":" + std::to_string(lineNumber) + ": " + reason;
            return false;
        };
        if (!isUtf8(line))
            return bad("not valid UTF-8");
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            // Without a further tab, npos as the length takes the rest of the line. A tab at the
            // very end therefore yields one more, empty field: four names and a trailing tab count
            // as five fields.
            fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        // Must come before the checks below, which index fields[1], and the push that reads up to
        // fields[3].
        if (fields.size() != 4)
            return bad("expected 4 tab-separated fields (name, process, genre, maker), found " +
                       std::to_string(fields.size()));
        for (const std::string& field : fields) {
            if (field.empty())
                return bad("empty field");
            if (hasOuterBlank(field))
                return bad("field \"" + field + "\" starts or ends with a blank");
        }
        if (fields[1].find('/') != std::string::npos)
            return bad("the process file name \"" + fields[1] + "\" holds a '/'");
        if (!processNames.insert(qz::text::asciiUpper(fields[1])).second)
            return bad("the process file name \"" + fields[1] + "\" is listed twice");
        games.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    // A file of only comments and blank lines is an error too, so an empty database is never
    // produced.
    if (games.empty()) {
        error = file + ": no games listed";
        return false;
    }
    return true;
}

bool writeDatabase(const std::string& path, const std::vector<Game>& games, std::string& error)
{
    using namespace qz::records;
    // The built-in password rather than databasePassword(), so the output does not depend on a
    // registry setting of the build machine.
    const std::u16string password(kDefaultDatabasePassword);
    CQzLogDatabase db(password);
    // open() runs only if create() succeeded, so lastError() belongs to the step that failed.
    if (!db.create(path, kAdminUser, password, kTableName, TableKind::Games) ||
        !db.open(path, password)) {
        error = db.lastError().message;
        return false;
    }
    for (const Game& game : games) {
        if (!db.execute("INSERT INTO QzFree (GAME_NAME, GAME_PRONAME, GAME_GENRE, GAME_COMPANY) "
                        "VALUES (?, ?, ?, ?)",
                        {qz::W(game.name), qz::W(game.processName), qz::W(game.genre),
                         qz::W(game.company)})) {
            error = db.lastError().message;
            return false;
        }
    }
    // Closed before returning, because main() renames the file next.
    db.close();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 means wrong usage; 1 means the list, the database or the final move failed.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <games.tsv> <GameMode.sdl>\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::string output = argv[2];
    // Binary mode hands parse() the bytes unchanged; it strips the carriage return of CRLF lines
    // itself.
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read the game list\n", source.c_str());
        return 1;
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<Game> games;
    std::string error;
    if (!parse(source, content, games, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Built beside the output and renamed over it, so a failed run never leaves half a file.
    const std::string partial = output + ".part";
    // Clears what an interrupted run left behind, since create() does not take over an existing
    // file. The result is ignored because normally there is nothing to remove.
    std::remove(partial.c_str());
    if (!writeDatabase(partial, games, error)) {
        std::remove(partial.c_str());
        std::fprintf(stderr, "%s: %s\n", output.c_str(), error.c_str());
        return 1;
    }
    // The ".part" file lies in the same folder as the output, so the move is a rename within one
    // directory. If it fails, the finished part file is removed as well.
    if (std::rename(partial.c_str(), output.c_str()) != 0) {
        std::remove(partial.c_str());
        std::fprintf(stderr, "%s: cannot move the finished file into place\n", output.c_str());
        return 1;
    }
    return 0;
}

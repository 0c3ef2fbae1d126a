/*
 * Opens the game file, copies its rows into GameEntry values and closes it again, turning each
 * failure into an empty list.
 */
#include "records/game_list.h"

#include "platform/debug.h"
#include "platform/paths.h"
#include "records/statements.h"
#include "records/write_log.h"

namespace qz::records {

std::vector<GameEntry> loadGameList(const std::string& path, std::u16string_view password)
{
    std::vector<GameEntry> games;
    CQzLogDatabase db;
    if (!db.open(path, password)) {
        // A missing list is normal for an installation without game data; say nothing then.
        if (db.lastError().code != DatabaseError::Missing)
            debug::output("game list not loaded: " + db.lastError().message);
        return games;
    }
    std::optional<RecordSet> rows = selectAllGames(db);
    if (!rows) {
        debug::output("game list not loaded: " + db.lastError().message);
        db.close();
        return games;
    }
    // Columns are looked up by name, so their order in the table does not matter, and a missing
    // one gives an empty text. An empty result here can also mean a readable table without rows,
    // which leaves no debug line.
    for (; !rows->atEnd(); rows->moveNext()) {
        games.push_back({rows->field(u"GAME_PRONAME"), rows->field(u"GAME_NAME"),
                         rows->field(u"GAME_GENRE"), rows->field(u"GAME_COMPANY")});
    }
    rows->close();
    db.close();
    return games;
}

std::vector<GameEntry> loadGameList()
{
    return loadGameList(paths::join(paths::programFolder(), kGameFileName), databasePassword());
}

} // namespace qz::records

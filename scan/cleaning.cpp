/*
 * Cleans the lines checked in the result tree and shows each outcome in the window. CleanSelected
 * walks the malware, virus and garbage branches in that order; CleanBranch hands checked leaves to
 * CleanItem, which picks a removal by item kind and prefixes the caption with the result. Virus
 * items for the service are collected into one list, and once the service takes it the run pauses
 * until onServiceCleanEnd resumes with the garbage branch. The busy flag, counters and registry
 * writer live across that pause, and CleanReport ends the run by releasing them.
 */
#include "scan/cleaning.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/message_box.h"
#include "components/QzCleanX/QzCleanX.h"
#include "components/QzMcEng/QzMcEng.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/reg_backup_writer.h"
#include "scan/registry_checks.h"

namespace qz::scan {

namespace {

namespace fs = std::filesystem;

constexpr char16_t kProductCaption[] = u"BrevanthorixFree";
constexpr char16_t kBackupFolderFailed[] = u"백업 폴더 생성 실패로 백업 되지 않습니다.";
constexpr char16_t kContentsCaption[] = u"치료 내용 :";
constexpr char16_t kResultsCaption[] = u"치료 결과 :";
constexpr char16_t kProgressFormat[] = u"치료 진행 중! %d개 치료 완료";
constexpr char16_t kAtRestartMessage[] =
    u"파일을 치료 하는데 실패했습니다.\n\n이 파일은 재부팅시 치료될 것 입니다.";
constexpr char16_t kStillInfected[] =
    u"* 현재 감염된 파일은 1 또는 2의 상황에 있습니다.\n\n1. 중복 감염된 경우 입니다. (치료 "
    u"시간이 오래 걸릴 수 있습니다.)\n\n2. 다른 백신의 시스템 감시기능이 진단/치료를 봉쇄하고 "
    u"있습니다.\n   (시스템 감시기능 해제후 다시 진단/치료를 시도해 보시기\n    바랍니다.)";
constexpr char16_t kGarbageError[] = u"불필요 치료중 예기치 않은 오류 발생 : gc - 020";
constexpr char16_t kGarbageCaption[] = u"불필요 정보 치료";
constexpr char16_t kReportFormat[] = u"선택된 항목 %d개를 치료 하였습니다.";
constexpr char16_t kNothingToClean[] = u"치료 할 항목이 없습니다.";
constexpr char16_t kArchiveTitle[] = u"압축파일의 내부에 감염된 파일이 있습니다.";
constexpr char16_t kArchiveText[] = u"해당 압축파일을 직접 확인 후, 치료하십시오";
constexpr char16_t kCleanDone[] = u"치료가 완료 되었습니다.";

// These are subfolders of the restore folder, each with its own backup numbering. Virus files go
// to the second; other files and all registry keys saved by backupRegistryKey go to the first.
constexpr char kAdwareFolder[] = "Adware";
constexpr char kVirusFolder[] = "Virus";

// A virus engine that keeps answering "cleaned" while the file stays infected would hold the
// window thread for ever; after this many rounds the last code stands.
constexpr int kMaxCleanRounds = 8;

// The running system's own binaries and boot images, never deleted whatever a signature says.
constexpr std::array<std::string_view, 8> kSystemFiles = {
    "/sbin/init", "/usr/sbin/init", "/lib/systemd/systemd", "/usr/lib/systemd/systemd",
    "/vmlinuz",   "/vmlinuz.old",   "/initrd.img",          "/initrd.img.old"};
// Unlike the list above, which is compared for equality, these protect the folder itself and
// everything below it.
constexpr std::array<std::string_view, 3> kSystemTrees = {"/proc", "/sys", "/boot"};

// Replaces the first "%d" by hand, since the printf family does not take char16_t formats. With
// count 3, "%d개" becomes "3개"; a format without "%d" comes back unchanged.
std::u16string withCount(const char16_t* format, int count)
{
    std::u16string text(format);
    const std::size_t at = text.find(u"%d");
    if (at != std::u16string::npos)
        text.replace(at, 2, text::fromUtf8(std::to_string(count)));
    return text;
}

// A plain prefix test would take "/bootleg/x" for a child of "/boot", so the character after the
// prefix must be a slash: here it is "l" and the answer is false, while "/boot/grub" and "/boot"
// itself give true. An empty folder contains nothing.
bool isUnder(std::string_view path, std::string_view folder)
{
    if (folder.empty() || path.size() < folder.size() || path.substr(0, folder.size()) != folder)
        return false;
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

// The path itself and its resolved form (a link such as /sbin/init names its target).
std::vector<std::string> pathForms(const std::string& path)
{
    // Normalizing as text first folds "..", so "/boot/../etc/x" is compared as "/etc/x".
    std::vector<std::string> forms{fs::path(path).lexically_normal().string()};
    std::error_code error;
    // weakly_canonical follows links in the part of the path that exists and accepts a missing
    // tail, so a file already gone still gets a resolved form. On an error only the textual form
    // is checked.
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (!error)
        forms.push_back(resolved.string());
    return forms;
}

// Returns an empty string when the link cannot be read, which is usual for /proc/1/exe without
// root rights; callers must skip the empty result.
std::string linkTarget(const char* link)
{
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
}

std::string utf8(std::u16string_view text)
{
    return text::toUtf8(text);
}

// The file behind a persistence item of the malware engine: the object up to its first "^".
std::optional<std::string> persistenceFile(std::uint32_t handle, std::u16string_view object)
{
    switch (handle) {
    case kQzMcAutostart:
    case kQzMcSystemdUnit:
    case kQzMcCrontab:
    case kQzMcCronFile:
    case kQzMcShellFile:
    case kQzMcPreload:
        // Without a "^", find returns npos and substr keeps the whole object; "/etc/crontab^entry"
        // gives "/etc/crontab".
        return utf8(object.substr(0, object.find(u'^')));
    default:
        return std::nullopt;
    }
}

// Moves a folder into the user's trash (the freedesktop.org layout), where it can be restored.
bool moveToTrash(const std::string& path)
{
    // The XDG rules ignore a relative XDG_DATA_HOME, so only a value starting with "/" is used and
    // the default lies under the home folder.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const std::string trash = (dataHome && dataHome[0] == '/')
                                  ? std::string(dataHome) + "/Trash"
                                  : paths::homeFolder() + "/.local/share/Trash";
    std::error_code error;
    fs::create_directories(trash + "/files", error);
    fs::create_directories(trash + "/info", error);
    // A path ending in a slash has an empty file name and is refused, because the trash entry
    // would have no name.
    const std::string base = fs::path(path).filename().string();
    if (base.empty())
        return false;
    // The Path line of a trash info file is percent-encoded byte by byte: "/a b" is written as
    // "/a%20b". Slashes stay readable because the whole original path is stored.
    std::string encoded;
    for (const unsigned char c : path) {
        if (std::isalnum(c) ||
            std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos)
            encoded.push_back(static_cast<char>(c));
        else
            encoded += text::format("%%%02X", c);
    }
    char date[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return false;
    const std::string info = "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";
    // The info file is created first, and O_EXCL makes that creation the claim on the name, so two
    // programs cannot take the same one. When "foo" is taken the next tries are "foo.2", "foo.3"
    // and so on, up to "foo.999".
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
        const std::string infoPath = trash + "/info/" + name + ".trashinfo";
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // A short write counts as a failure, since a truncated record could not tell where to
        // restore the folder.
        const bool written =
            ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
        const bool closed = ::close(fd) == 0;
        const std::string target = trash + "/files/" + name;
        struct stat existing = {};
        // rename would silently replace an existing file or empty folder, so the target must be
        // absent first. It also cannot cross file systems: a folder on another mount stays where
        // it is, and the info file is removed again so that no entry without content remains.
        if (written && closed && ::lstat(target.c_str(), &existing) != 0 &&
            ::rename(path.c_str(), target.c_str()) == 0)
            return true;
        ::unlink(infoPath.c_str());
        if (!written || !closed || errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

// The views point at string literals and stay valid for the life of the program. A code without a
// prefix gives an empty view, which markResult takes as "leave the caption alone". markResult
// strips old prefixes by trying codes 1 to 5, so a prefix added under another code must be added
// there too.
std::u16string_view cleanResultPrefix(int code)
{
    switch (code) {
    case clean_code::Cleaned:
        return u"[치료 됨]";
    case clean_code::Deleted:
        return u"[삭제 됨]";
    case clean_code::NotDeleted:
        return u"[삭제불가]";
    case clean_code::Left:
        return u"[그대로둠(치료 가능하지만 치료설정에서 '그대로 둡니다'로 설정되어 있습니다.)]";
    case clean_code::AtRestart:
        return u"[재부팅시 치료됨]";
    default:
        return {};
    }
}

int registryRemovalMode(std::u16string_view dataText)
{
    constexpr std::array<std::u16string_view, 6> kModes = {u"Key",    u"Value",    u"Data",
                                                           u"SetKey", u"SetValue", u"SetData"};
    const auto found = std::find(kModes.begin(), kModes.end(), dataText);
    // The position in the list is the mode number: "Data" gives 2 and "SetData" gives 5. Order
    // therefore matters, and text that matches no entry gives 0, the same as "Key". The comparison
    // is exact, including case.
    return found == kModes.end() ? 0 : static_cast<int>(found - kModes.begin());
}

// Tests both the written and the resolved form of the path, so a link to a protected file is
// protected as well. The checks go from the fixed system files and the running executables to
// whole trees, the program's own folder and kernel images in the root folder; one match is enough.
bool isProtectedObject(std::u16string_view path, std::u16string_view programFolder)
{
    const std::string raw = utf8(path);
    if (raw.empty() || raw.front() != '/')
        return true; // not an absolute path: nothing the cleaning may take for a file name
    // Process 1 is the init that is really running, which may lie outside the fixed list; the
    // other link is this program's own executable.
    std::vector<std::string> running{linkTarget("/proc/1/exe"), linkTarget("/proc/self/exe")};
    std::vector<std::string> programForms;
    // The program folder is resolved like the object, otherwise an installation reached through a
    // link would not match its real path.
    if (!programFolder.empty())
        programForms = pathForms(utf8(programFolder));
    for (const std::string& form : pathForms(raw)) {
        for (const std::string_view file : kSystemFiles)
            if (form == file)
                return true;
        for (const std::string& file : running)
            if (!file.empty() && form == file)
                return true;
        for (const std::string_view tree : kSystemTrees)
            if (isUnder(form, tree))
                return true;
        for (const std::string& folder : programForms)
            if (isUnder(form, folder))
                return true;
        const std::string name = fs::path(form).filename().string();
        // Matches versioned names too, such as "/vmlinuz-6.1", but only directly in the root
        // folder; "/home/u/vmlinuz-6.1" remains deletable.
        if (form.rfind("/", 0) == 0 && fs::path(form).parent_path() == "/" &&
            (name.rfind("vmlinuz", 0) == 0 || name.rfind("initrd", 0) == 0))
            return true;
    }
    return false;
}

// An empty programFolder selects the folder reported by the platform; a given one replaces it as
// the folder that isProtected shields.
Cleaner::Cleaner(ResultTree& tree, EngineBindings& engines, const EngineOptions& options,
                 std::string restoreFolder, Callbacks callbacks, std::string programFolder)
    : m_tree(tree), m_engines(engines), m_options(options),
      m_restoreFolder(std::move(restoreFolder)),
      m_programFolder(programFolder.empty() ? paths::programFolder() : std::move(programFolder)),
      m_callbacks(std::move(callbacks))
{}

Cleaner::~Cleaner() = default;

void Cleaner::CleanSelected()
{
    if (m_cleaning)
        return; // the buttons are disabled; a second press must not start a second run
    // Stays set until CleanReport, including the time spent waiting for the service.
    m_cleaning = true;
    if (m_callbacks.buttonsEnabled)
        m_callbacks.buttonsEnabled(false);
    for (const char* category : {kAdwareFolder, kVirusFolder}) {
        std::error_code error;
        const fs::path folder = fs::path(m_restoreFolder) / category;
        fs::create_directories(folder, error);
        // The folder is checked rather than the create call, which also reports false for a folder
        // that already exists. A missing folder only warns and the run goes on; with backups
        // wanted, the file and registry steps then refuse to remove what they could not save.
        if (!fs::is_directory(folder, error))
            box(kBackupFolderFailed, {}, msgbox::MB_ICONWARNING);
    }
    if (m_callbacks.captions)
        m_callbacks.captions(kContentsCaption, kResultsCaption);
    if (m_callbacks.fileLine)
        m_callbacks.fileLine(u"");
    status(u"");
    pump();
    // Counts this run only, while m_cleanedTotal is not reset here. After a run of 3 and a run of
    // 2, the second report says 2 and the running counter has risen by 5.
    m_cleanCount = 0;
    m_registryWriter = std::make_unique<RegBackupWriter>();

    CleanBranch(m_tree.categoryLine(Category::Malware));
    // Emptied before the virus branch so that entries of an earlier run are not sent again.
    // CleanItem fills it during the walk below.
    m_serviceList.clear();
    CleanBranch(m_tree.categoryLine(Category::Virus));
    if (!m_serviceList.empty()) {
        const int count = static_cast<int>(m_serviceList.size());
        bool started = false;
        // A supplied callback takes the place of the engine call; the engine is asked only when
        // there is no callback. An engine function that is not bound counts as not started.
        if (m_callbacks.serviceCleanerStart)
            started = m_callbacks.serviceCleanerStart(m_serviceList.data(), count);
        else if (const auto result = callIfBound(m_engines.manualScan.QzSvcManualCtrlCleanerStart,
                                                 m_serviceList.data(), count))
            started = *result != 0;
        // Returning here leaves the buttons disabled and the run open. The garbage branch and the
        // report follow in onServiceCleanEnd, which ignores an end that arrives while this flag is
        // still false.
        if (started) {
            m_waitingForService = true;
            return;
        }
        // The service did not take the list: its end would never come, so finish here.
    }
    CleanBranch(m_tree.categoryLine(Category::Garbage));
    CleanReport();
}

// Lists the answers that do not count, so an answer value added to the service later is counted as
// cleaned unless it gets a case here.
bool serviceCleanAnswerCleaned(const ServiceResult& result)
{
    switch (result.first) {
    case svcclient::kAnswerSkipped:
    case svcclient::kAnswerInfected: // the finding, before its outcome
    case svcclient::kAnswerNotDeleted:
    case svcclient::kAnswerError:
        return false;
    default:
        return true;
    }
}

void Cleaner::onServiceCleanResult(const ServiceResult& result)
{
    if (!serviceCleanAnswerCleaned(result))
        return;
    // These are the same steps CleanBranch takes for a local item, but the line is looked up by
    // object path, because the service answers with a result and not with a line id.
    ++m_cleanCount;
    ++m_cleanedTotal;
    if (m_callbacks.cleanedCounter)
        m_callbacks.cleanedCounter(m_cleanedTotal);
    m_tree.MarkCleanedByPath(kServiceCleanCategoryCode, svcclient::objectPathOf(result));
    status(withCount(kProgressFormat, m_cleanCount));
    pump();
}

void Cleaner::onServiceCleanEnd()
{
    if (!m_waitingForService)
        return; // an end without a clean of ours: nothing to finish
    m_waitingForService = false;
    CleanBranch(m_tree.categoryLine(Category::Garbage));
    CleanReport();
}

// Walks a branch depth first. A line with children is treated as a group and only descended into;
// its own check state and item are not looked at.
void Cleaner::CleanBranch(LineId node)
{
    const TreeLine* parent = m_tree.line(node);
    if (parent == nullptr)
        return;
    const std::vector<LineId> children = parent->children; // lines may change while cleaning
    for (const LineId child : children) {
        const TreeLine* line = m_tree.line(child);
        if (line == nullptr)
            continue;
        if (!line->children.empty()) {
            CleanBranch(child);
            continue;
        }
        pump();
        // The pump callback may have changed the tree, so the earlier pointer is no longer relied
        // on and the line is fetched again by id.
        line = m_tree.line(child);
        if (line == nullptr || line->check != CheckState::Checked || line->item == nullptr)
            continue;
        // Zero means not cleaned or, for a service item, not yet; the latter is counted when
        // onServiceCleanResult receives its answer.
        if (CleanItem(child) == 0)
            continue;
        ++m_cleanCount;
        ++m_cleanedTotal;
        if (m_callbacks.cleanedCounter)
            m_callbacks.cleanedCounter(m_cleanedTotal);
        m_tree.MarkCleaned(child); // recounts its group
        status(withCount(kProgressFormat, m_cleanCount));
        pump();
    }
}

// Returns 1 when the line is to be counted and marked cleaned, 0 otherwise. The caption prefix is
// set in both cases, so a failed item also shows its result.
int Cleaner::CleanItem(LineId lineId)
{
    const TreeLine* line = m_tree.line(lineId);
    if (line == nullptr || line->item == nullptr)
        return 0;
    const ThreatItem& item = *line->item;
    Outcome outcome;
    switch (item.kind) {
    case 0:
        // The result of the engine's removal counts: a key that stayed is shown as not deleted
        // and not counted as cleaned, where a fixed "cleaned" would claim a success that did
        // not happen.
        outcome = removeRegistryItem(item);
        break;
    case 1:
        outcome = deleteFileItem(item);
        break;
    case 2:
        outcome = deleteMalwareFile(item);
        break;
    case kind::LocalVirus:
        outcome = cleanVirusLocally(item);
        break;
    case kind::GarbageFile:
    case kind::GarbageRegistry:
        // Code 2 ("deleted") only for what was deleted; a file or value that stayed shows code
        // 3 ("not deleted") rather than a fixed 2, which would claim a success that did not
        // happen.
        outcome = removeGarbage(item);
        break;
    case kind::UnlinkedBho:
    case kind::UnlinkedRun:
        outcome = removeUnlinked(item);
        break;
    case kind::ServiceVirus:
        // Only queued here: no prefix is set and nothing is counted until the service answers.
        m_serviceList.push_back(item);
        return 0;
    default:
        return 1;
    }
    markResult(lineId, outcome.code);
    return outcome.cleaned ? 1 : 0;
}

// The common end of a run, reached directly from CleanSelected or later from onServiceCleanEnd.
void Cleaner::CleanReport()
{
    const std::u16string report =
        m_cleanCount > 0 ? withCount(kReportFormat, m_cleanCount) : kNothingToClean;
    status(report);
    if (m_callbacks.report)
        m_callbacks.report(report);
    // Findings inside archives have no removal step in this run, so the user is told to deal with
    // them, whatever the count above says.
    if (!m_tree.itemLines(Category::Compressed).empty()) {
        if (m_callbacks.noticeBox)
            m_callbacks.noticeBox(kArchiveTitle, kArchiveText);
        else
            box(std::u16string(kArchiveTitle) + u"\n" + kArchiveText, {}, msgbox::MB_OK);
    }
    if (m_callbacks.fileLine)
        m_callbacks.fileLine(kCleanDone);
    // The writer serves all garbage values of one run and is released only after that branch is
    // done.
    m_registryWriter.reset();
    // Cleared before the buttons are enabled, so that a press arriving from that callback or from
    // the pump is accepted.
    m_cleaning = false;
    m_waitingForService = false;
    if (m_callbacks.buttonsEnabled)
        m_callbacks.buttonsEnabled(true);
    pump();
}

// Saves first, then lets the malware engine remove the object. A handle that maps to a registry
// root is saved as a key, a persistence handle as the file behind it; for other handles nothing is
// saved and the removal still runs.
Cleaner::Outcome Cleaner::removeRegistryItem(const ThreatItem& item)
{
    const std::u16string object = objectOf(item);
    const int mode = registryRemovalMode(dataOf(item));
    if (backupWanted(m_options)) {
        bool saved = true;
        if (HKEY root = mceng::rootOfHandle(item.handle))
            saved = backupRegistryKey(root, utf8(object), mode, item);
        else if (const auto file = persistenceFile(item.handle, object))
            saved = backupObjectFile(*file, kAdwareFolder, item);
        if (!saved)
            return {clean_code::NotDeleted, false};
    }
    // Text that cannot be converted for the engine and an engine function that is not bound both
    // end as an empty result, and only an answer of exactly 1 counts as removed.
    const auto key = toEngineText(object);
    const auto removed =
        key ? callIfBound(m_engines.malware.QzMcCleanRegistry, item.handle, key->c_str(), mode)
            : std::nullopt;
    if (removed && *removed == 1)
        return {clean_code::Cleaned, true};
    return {clean_code::NotDeleted, false};
}

Cleaner::Outcome Cleaner::removeUnlinked(const ThreatItem& item)
{
    // The hook is called by the removal functions with either a file or a registry value to save.
    // It captures the item by reference, so it must not be kept beyond this call.
    const BackupHook hook = [this, &item](const BackupRequest& request) {
        if (!request.file.empty())
            return backupObjectFile(request.file, kAdwareFolder, item);
        HKEY root = rootOfValue(request.root);
        return root != nullptr &&
               backupRegistryKey(root, utf8(request.keyText), request.mode, item);
    };
    const bool backup = backupWanted(m_options);
    // An unbound engine function is reported as 0.
    const RegistryRemover remove = [this](std::uint32_t root, const std::string& key, int mode) {
        return callIfBound(m_engines.malware.QzMcCleanRegistry, root, key.c_str(), mode)
            .value_or(0);
    };
    const RemovalResult result =
        item.kind == kind::UnlinkedBho
            ? RemoveUnlinkedBho(item, backup, hook, remove)
            : RemoveUnlinkedRun(item, backup, hook, AutostartPlaces::forCurrentUser());
    // An entry that is already gone has reached the wanted state and counts as cleaned. Code None
    // has no prefix, so the caption stays as it was.
    if (result == RemovalResult::Removed || result == RemovalResult::NotFound)
        return {clean_code::None, true};
    return {clean_code::NotDeleted, false};
}

// Goes from the mildest step to the last resort: backup, unlink, ending the processes that use the
// file, and finally a deletion recorded for the next start. That last case counts as cleaned
// although the file is still there, hence the message box.
Cleaner::Outcome Cleaner::deleteFileItem(const ThreatItem& item)
{
    const std::string path = utf8(objectOf(item));
    if (isProtected(path))
        return {clean_code::NotDeleted, false};
    if (backupWanted(m_options) && !backupObjectFile(path, kAdwareFolder, item))
        return {clean_code::NotDeleted, false};
    if (deleteWithFallbacks(path))
        return {clean_code::Cleaned, true};
    if (!deleteAtRestart(item))
        return {clean_code::NotDeleted, false};
    box(kAtRestartMessage, {}, msgbox::MB_ICONWARNING);
    return {clean_code::AtRestart, true};
}

Cleaner::Outcome Cleaner::deleteMalwareFile(const ThreatItem& item)
{
    const std::string path = utf8(objectOf(item));
    if (isProtected(path))
        return {clean_code::None, true}; // as designed: marked cleaned, nothing touched
    // A folder is moved, not deleted, so the trash entry serves as its backup and no separate one
    // is made.
    if (item.folderFlag == 1)
        return moveToTrash(path) ? Outcome{clean_code::Cleaned, true}
                                 : Outcome{clean_code::NotDeleted, false};
    // The autostart values go before the file, and they go even when the backup or the deletion
    // below fails.
    takeDownKnownAdware(path);
    if (backupWanted(m_options) && !backupObjectFile(path, kAdwareFolder, item))
        return {clean_code::NotDeleted, false};
    if (deleteWithFallbacks(path))
        return {clean_code::Cleaned, true};
    // Unlinking on Linux does not wait for the users of a file to let go; what is still there
    // is refused by the file system, so the next start gets its chance, for any kind of file.
    if (deleteAtRestart(item))
        return {clean_code::AtRestart, true};
    return {clean_code::NotDeleted, false};
}

void takeDownKnownAdware(std::string_view path)
{
    // Known adware takes itself down before its file goes, by the file's name. Its autostart
    // values are the Run keys, here the autostart entries of the desktop: removed from the
    // machine and the user keys, Run and RunOnce. Its two services ("WinToolsSvc" for
    // "wtoolss.exe", "TBPSSvc" for "tbpssvc.exe") have nothing to stop on this system: no
    // Windows service runs here, and the service records of our service manager belong to
    // root, never to the front end, so those two names take no step.
    std::string name(paths::fileName(path));
    // File names here may be in any case: "TBPS.EXE" is compared as "tbps.exe". The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char16_t* value = name == "tbps.exe"      ? u"TBPS"
                            : name == "wtoolsa.exe" ? u"WinTools"
                                                    : nullptr;
    if (value == nullptr)
        return;
    // Two key names under two roots give four places to try. Deleting a value that is absent just
    // fails, and that result is ignored.
    for (const char16_t* keyName : {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"})
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(root, keyName, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
                continue; // a key that cannot be opened is passed over
            (void)RegDeleteValueW(key, value);
            RegCloseKey(key);
        }
}

bool Cleaner::deleteAtRestart(const ThreatItem& item)
{
    const auto text = toEngineText(objectOf(item));
    const auto recorded =
        text ? callIfBound(m_engines.malware.QzMcDeleteAtRebooting, text->c_str()) : std::nullopt;
    // True means only that the engine recorded the request; the file still exists at this point.
    return recorded && *recorded == 1;
}

// Each round cleans the file and scans it again; a scan answer of 1 means it is still infected and
// starts another round. Any code other than Cleaned ends the loop at once, as does a scan that
// finds nothing.
Cleaner::Outcome Cleaner::cleanVirusLocally(const ThreatItem& item)
{
    const std::u16string object = objectOf(item);
    const std::string path = utf8(object);
    if (isProtected(path))
        return {clean_code::NotDeleted, false};
    if (backupWanted(m_options) && !backupObjectFile(path, kVirusFolder, item))
        return {clean_code::NotDeleted, false}; // the file stays when its backup failed
    const auto objectText = toEngineText(object);
    const auto threatText = toEngineText(groupOf(item));
    const auto restoreText = toEngineText(text::fromUtf8(m_restoreFolder));
    // All texts and the clean function are needed before the first round; if one is missing, the
    // file is left as it is.
    if (!objectText || !threatText || !restoreText || !m_engines.virus.ScanCleanFileVirus)
        return {clean_code::NotDeleted, false};
    int code = clean_code::None;
    for (int round = 0; round < kMaxCleanRounds; ++round) {
        char work[20] = {};
        int engineStatus = -1;
        int flag = 1;
        int backupNumber = -1; // our own backup is made above; the engine makes none
        code = m_engines.virus.ScanCleanFileVirus(objectText->c_str(), work, &engineStatus, &flag,
                                                  &backupNumber, restoreText->c_str(),
                                                  threatText->c_str(), 0, 1, 1);
        // Without a bound scan function the result cannot be checked, so the first round's code
        // stands.
        if (code != clean_code::Cleaned || !m_engines.virus.ScanFileVirus)
            break;
        char threatName[260] = {};
        char scratch[260] = {};
        if (m_engines.virus.ScanFileVirus(objectText->c_str(), threatName, scratch, 0) != 1)
            break;
        box(kStillInfected, {}, msgbox::MB_OK);
    }
    // Only these codes mean the file is clean or gone; the others leave an infected file.
    const bool cleaned =
        code == clean_code::Cleaned || code == clean_code::Deleted || code == clean_code::AtRestart;
    return {code, cleaned};
}

Cleaner::Outcome Cleaner::removeGarbage(const ThreatItem& item)
{
    const std::u16string object = objectOf(item);
    if (item.kind == kind::GarbageFile) {
        const std::string path = utf8(object);
        if (isProtected(path))
            return {clean_code::NotDeleted, false};
        auto* isSafe = m_engines.cleaner.function<decltype(::QzCleanerIsSafeToDelete)>(
            "QzCleanerIsSafeToDelete");
        const auto text = toEngineText(object);
        // Asked right before deleting: a file taken into use since the scan stays.
        if (isSafe == nullptr || !text || isSafe(text->c_str()) != 1)
            return {clean_code::NotDeleted, false};
        // A file that vanished between the question and the unlink counts as deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return {clean_code::NotDeleted, false};
        return {clean_code::Deleted, true};
    }
    // Registry garbage is one line of text, split here after dropping all quotes.
    // [HKCU\Soft]"Name"="C:\x" becomes [HKCU\Soft]Name=C:\x, with "]" at 10 and "=" at 15, which
    // gives the key HKCU\Soft, the value Name and the data C:\x.
    std::u16string entry;
    for (const char16_t c : object)
        if (c != u'"')
            entry.push_back(c);
    const std::size_t close = entry.find(u']');
    if (close == std::u16string::npos) {
        box(kGarbageError, kGarbageCaption, msgbox::MB_ICONWARNING);
        return {clean_code::NotDeleted, false};
    }
    // The search starts at the bracket, so an "=" inside the key does no harm. The first one after
    // it ends the value name, and later ones belong to the data.
    const std::size_t equals = entry.find(u'=', close);
    // With the bracket at 0 the length close - 1 would wrap around to a huge number, so that form
    // is refused along with a line that has no "=".
    if (close == 0 || equals == std::u16string::npos)
        return {clean_code::NotDeleted, false};
    const std::string key = utf8(std::u16string_view(entry).substr(1, close - 1));
    const std::string value =
        utf8(std::u16string_view(entry).substr(close + 1, equals - close - 1));
    const std::string data = utf8(std::u16string_view(entry).substr(equals + 1));
    // CleanSelected normally creates the writer; this covers a call made outside a run.
    if (!m_registryWriter)
        m_registryWriter = std::make_unique<RegBackupWriter>();
    if (m_registryWriter->BackupAndDeleteValue(key, value, data) == 1)
        return {clean_code::Deleted, true};
    return {clean_code::NotDeleted, false};
}

void Cleaner::markResult(LineId lineId, int code)
{
    const std::u16string_view prefix = cleanResultPrefix(code);
    const TreeLine* line = m_tree.line(lineId);
    if (line == nullptr || prefix.empty())
        return;
    std::u16string caption = line->caption;
    // At most one old prefix is removed: "[삭제불가]a.exe" becomes "[치료 됨]a.exe" once a later run
    // succeeds. Each code listed must have a prefix, because an empty one would match any caption
    // and end the search early.
    for (const int known : {1, 2, 3, 4, 5}) {
        const std::u16string_view old = cleanResultPrefix(known);
        if (caption.starts_with(old)) {
            caption.erase(0, old.size()); // a second run replaces the first run's result
            break;
        }
    }
    caption.insert(0, prefix);
    m_tree.SetCaption(lineId, std::move(caption));
    if (m_callbacks.lineChanged)
        m_callbacks.lineChanged(lineId);
}

bool Cleaner::backupObjectFile(const std::string& path, const char* category,
                               const ThreatItem& item)
{
    auto claim = backup::NextBackupNumber((fs::path(m_restoreFolder) / category).string());
    if (!claim)
        return false;
    CQzPlusRest writer;
    // Lets the window handle its events while a large file is being copied.
    writer.SetChunkCallback([this] { pump(); });
    return writer.BackupFile(path, *claim, utf8(groupOf(item))) == 1;
}

bool Cleaner::backupRegistryKey(HKEY root, const std::string& keyText, int mode,
                                const ThreatItem& item)
{
    auto claim = backup::NextBackupNumber((fs::path(m_restoreFolder) / kAdwareFolder).string());
    if (!claim)
        return false;
    CQzPlusRest writer;
    // BackupRegistry reports success as 0, whereas BackupFile above reports it as 1.
    return writer.BackupRegistry(root, keyText, mode, *claim, utf8(groupOf(item))) == 0;
}

// A file that does not exist counts as deleted. errno is read directly after each unlink, before
// another call can change it.
bool Cleaner::deleteWithFallbacks(const std::string& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    // Only a missing engine function stops here. What the call answers is not used, because the
    // second unlink shows whether the file could be removed.
    if (!callIfBound(m_engines.malware.QzMcKillProcess, path.c_str()))
        return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool Cleaner::isProtected(const std::string& path) const
{
    return isProtectedObject(text::fromUtf8(path), text::fromUtf8(m_programFolder));
}

int Cleaner::box(std::u16string_view text, std::u16string_view caption, unsigned flags)
{
    // An empty caption stands for the product name, which is why most callers pass {}.
    const std::u16string shownCaption(caption.empty() ? kProductCaption : caption);
    if (m_callbacks.messageBox)
        return m_callbacks.messageBox(std::u16string(text), shownCaption, flags);
    return msgbox::show(text, shownCaption, flags);
}

void Cleaner::status(const std::u16string& text)
{
    if (m_callbacks.statusLine)
        m_callbacks.statusLine(text);
}

void Cleaner::pump()
{
    if (m_callbacks.pump)
        m_callbacks.pump();
}

} // namespace qz::scan

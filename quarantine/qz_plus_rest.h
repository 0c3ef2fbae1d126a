#pragma once
// The front end's backup writer: file backups, registry backups with their scrambling, and the
// restore of registry backups into the registry.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup_format.h"
#include "platform/registry.h"

namespace qz {

// What a registry restore did.
struct RegistryRestoreReport
{
    bool restored = false; // every line written and the backup deleted
    int keysCreated = 0;
    int valuesSet = 0;
    int failedLines = 0; // keys not created, values not set, lines that are neither
    std::string error;   // why nothing was restored, when nothing was
};

class CQzPlusRest
{
public:
    // One of the predefined roots, by name.
    struct Root
    {
        const char* name;
        HKEY key;
    };

    CQzPlusRest();
    virtual ~CQzPlusRest();

    // Backs up source (a full path) into "QZ%06d.QBF" of folder, or into folder itself as the
    // complete target path when number is negative. The backup is written under a temporary name
    // in the folder and renamed when whole. 1 on success; 0 on failure, with no target left
    // behind and whatever was at the target's name unchanged.
    int BackupFile(const std::string& source, const std::string& folder,
                   const std::string& threatName, int number);
    // The same into a claimed number; the claim is kept on success and released on failure.
    int BackupFile(const std::string& source, backup::BackupClaim& claim,
                   const std::string& threatName);

    // Exports a key (kind 0), or one value (kinds 1, 2, 5) below root into a registry backup;
    // kinds 3 and 4 are not supported (a message, and a header line only). Target as for
    // BackupFile (number -1: folder is the path). 0 after writing, -1 when the file cannot be
    // created.
    int BackupRegistry(HKEY root, const std::string& keySpec, int kind, const std::string& folder,
                       const std::string& threatName, int number);
    int BackupRegistry(HKEY root, const std::string& keySpec, int kind, backup::BackupClaim& claim,
                       const std::string& threatName);

    // Writes a registry backup's keys and values back and deletes it; a backup that could not
    // be restored whole is kept. Returns 0; report (optional) says what happened.
    int RestoreRegistry(const std::string& path, RegistryRestoreReport* report = nullptr);

    // True when path opens and starts with the registry backup magic.
    static bool IsRegistryBackup(const std::string& path);
    // The plain text of a registry backup (at most its first 32 767 bytes less the magic),
    // unscrambled in memory only. False when it is no registry backup or cannot be read.
    bool ReadBackupHeader(const std::string& path, std::string& text);
    // Scrambles a registry backup's text in place (through a temporary file renamed over it).
    bool ScrambleText(const std::string& path);
    // Makes a registry backup's text plain in place; a plain one stays as it is.
    bool DescrambleText(const std::string& path);

    // The caption of the message boxes (ignored when empty).
    void SetCaption(std::u16string caption);
    // Runs after each chunk of a file backup (the GUI pumps one window message).
    void SetChunkCallback(std::function<void()> callback) { m_chunkCallback = std::move(callback); }

    static const std::vector<Root>& roots();
    // The root called name, or null.
    static HKEY rootByName(std::string_view name);
    // The name of a predefined root, or "".
    static std::string rootName(HKEY root);

private:
    // Header and payload of source into an empty file; false when anything failed.
    bool writeFileBackup(const std::string& source, int targetFd, const std::string& threatName,
                         int sourceFd);
    // Whether a backup may take the place of name in the partial backup's folder.
    static bool replaceableTarget(const backup::PartialBackup& partial, const std::string& name,
                                  int sourceFd);
    // The bytes of a registry backup, its text already scrambled.
    std::string registryBackupBytes(HKEY root, const std::string& keySpec, int kind,
                                    const std::string& threatName);
    // Writes a registry backup whole under a temporary name and renames it onto name (or onto
    // the claim); 0 after writing, -1 when it could not be written.
    int writeRegistryBackup(HKEY root, const std::string& keySpec, int kind,
                            const std::string& folder, const std::string& name,
                            backup::BackupClaim* claim, const std::string& threatName);

    bool rewriteText(const std::string& path, bool scrambleAlways);
    void showMessage(const std::u16string& text, unsigned flags) const;

    std::u16string m_caption;
    std::function<void()> m_chunkCallback;
};

// Registry export and restore lines, shared with the tests.
namespace registry_lines {

// One export line for a value ("" when its type is not exported).
std::string valueLine(std::string_view name, DWORD type, const BYTE* data, std::size_t size);
// Parses a value line into name, type and data bytes; false when the line is no value line or
// its data cannot be read.
bool parseValueLine(std::string_view line, std::string& name, DWORD& type, std::string& data);
// Splits a key spec of a value kind (1, 2, 5) into key path and value name.
void splitValueKeySpec(std::string_view keySpec, int kind, std::string& keyPath,
                       std::string& valueName);

} // namespace registry_lines
} // namespace qz

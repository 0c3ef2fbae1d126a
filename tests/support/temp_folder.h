#pragma once
// A temporary folder removed with everything in it when the object goes, and a temporary
// program folder laid out like an installation, with the process's program folder, registry
// hives and XDG folders pointed at it.

#include <string>

namespace qz::test {

class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// <temp>/program with Vdb, Plugins, _LOG, _RESTORE/{Adware,Virus,Gabage}, <temp>/home as
// HOME and the XDG folders below it. The process's program folder and hives point there for
// the life of the object.
class TempProgramFolder
{
public:
    TempProgramFolder();
    ~TempProgramFolder();

    const std::string& root() const { return m_temp.path(); }
    const std::string& programFolder() const { return m_program; }
    const std::string& home() const { return m_home; }
    std::string file(const std::string& name) const { return m_program + "/" + name; }

private:
    TempFolder m_temp;
    std::string m_program;
    std::string m_home;
};

// Writes and reads whole files for fixtures.
bool writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

} // namespace qz::test

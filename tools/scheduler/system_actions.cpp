/*
 * Opens a path the way a desktop would and asks logind over D-Bus to power the machine off.
 * openWithShell chooses the route: a .desktop file has its command extracted by desktopExecLine,
 * split by desktopExecArguments and started, an executable file is started directly, and the rest
 * goes to xdg-open. Failures come back as false with a text for the caller. The power-off object
 * holds just a bus address, and each call obtains its connection anew.
 */
#include "tools/scheduler/system_actions.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include "platform/process.h"

namespace qz::scheduler {
namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool start(const std::string& program, const std::vector<std::string>& arguments,
           std::string* error)
{
    if (process::start(program, arguments))
        return true;
    if (error)
        *error = "cannot start " + program;
    return false;
}

class LogindPowerOff : public PowerOffCall
{
public:
    explicit LogindPowerOff(std::string address) : m_address(std::move(address)) {}

    bool powerOff(std::string& reason) override
    {
        // Used only for a connection to an explicit address. Each exit must disconnect that name,
        // or the next connectToBus would get the old connection back; the shared system bus is
        // left connected.
        const QString name = QStringLiteral("qz-scheduler-power-off");
        QDBusConnection bus =
            m_address.empty()
                ? QDBusConnection::systemBus()
                : QDBusConnection::connectToBus(QString::fromStdString(m_address), name);
        if (!bus.isConnected()) {
            reason = "no system bus: " + bus.lastError().message().toStdString();
            if (!m_address.empty())
                QDBusConnection::disconnectFromBus(name);
            return false;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
        // This is the method's "interactive" argument: false means that no authentication prompt
        // is raised, so a missing permission comes back as an error.
        call << false;
        // Blocks the calling thread for up to 25 seconds; a timeout arrives as an error message
        // and so ends up in reason.
        const QDBusMessage answer = bus.call(call, QDBus::Block, 25000);
        const bool ok = answer.type() == QDBusMessage::ReplyMessage;
        if (!ok)
            reason =
                (answer.errorName() + QStringLiteral(": ") + answer.errorMessage()).toStdString();
        if (!m_address.empty())
            QDBusConnection::disconnectFromBus(name);
        return ok;
    }

private:
    std::string m_address;
};

} // namespace

// Splits an Exec value into words, one character at a time, without running a shell. For example,
// app "my file" %U gives the two arguments app and my file, while --x=%f keeps --x= because text
// remains beside the code. An unclosed quote gives an empty result, which openWithShell reports as
// unusable.
std::vector<std::string> desktopExecArguments(const std::string& exec)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inWord = false;
    bool quoted = false;
    bool fieldCodeOnly = false; // a word that was a field code alone is dropped
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            // Inside quotes a backslash escapes just these four characters; before others it stays
            // in the word.
            if (c == '\\' && i + 1 < exec.size() &&
                std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord && !(fieldCodeOnly && current.empty()))
                arguments.push_back(current);
            current.clear();
            inWord = false;
            fieldCodeOnly = false;
            continue;
        }
        // Set before the quote is examined, so that "" still counts as a word and yields an empty
        // argument.
        inWord = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            if (code == '%')
                current += '%';
            else
                fieldCodeOnly = true;
        } else {
            current += c;
        }
    }
    if (quoted)
        return {};
    if (inWord && !(fieldCodeOnly && current.empty()))
        arguments.push_back(current);
    return arguments;
}

std::string desktopExecLine(const std::string& desktopFileText)
{
    std::istringstream lines(desktopFileText);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        // The part between Exec and the equals sign may hold only spaces, which rejects longer
        // keys that merely begin with Exec. A value that is blank returns an empty string:
        // line.size() stands in for npos, with which substr would throw.
        if (inEntry && line.rfind("Exec", 0) == 0) {
            const auto equals = line.find('=');
            if (equals != std::string::npos &&
                line.substr(0, equals).find_first_not_of(' ', 4) == std::string::npos)
                return line.substr(line.find_first_not_of(' ', equals + 1) == std::string::npos
                                       ? line.size()
                                       : line.find_first_not_of(' ', equals + 1));
        }
    }
    return {};
}

bool openWithShell(const std::string& path, std::string* error)
{
    struct stat info
    {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        if (error)
            *error = "no such file: " + path;
        return false;
    }
    // Tested before the execute permission, so a .desktop file marked executable is still read for
    // its command.
    if (S_ISREG(info.st_mode) && endsWith(path, ".desktop")) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        const std::vector<std::string> command = desktopExecArguments(desktopExecLine(text.str()));
        if (command.empty()) {
            if (error)
                *error = "no usable Exec line in " + path;
            return false;
        }
        return start(command.front(), {command.begin() + 1, command.end()}, error);
    }
    // The regular-file test keeps folders out, since they usually carry execute permission too;
    // they go to xdg-open.
    if (S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0)
        return start(path, {}, error);
    return start("xdg-open", {path}, error);
}

std::unique_ptr<PowerOffCall> makeLogindPowerOff(std::string busAddress)
{
    return std::make_unique<LogindPowerOff>(std::move(busAddress));
}

} // namespace qz::scheduler

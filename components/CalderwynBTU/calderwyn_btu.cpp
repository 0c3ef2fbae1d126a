// The exported calls of CalderwynBTU.so over the crash handlers and the report sender.

#include "components/CalderwynBTU/calderwyn_btu.h"

#include <atomic>
#include <exception>
#include <string>

#include "components/CalderwynBTU/crash_handler.h"
#include "components/CalderwynBTU/report_sender.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace {

using qz::BOOL;
using qz::crash::Field;

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;

// Whether the start-up has set these, so that the settings read at install do not replace
// them.
std::atomic<bool> g_serverGiven{false};
std::atomic<bool> g_urlGiven{false};
// Lets recovery and sending start once per process, however often BT_InstallSehFilter is called.
std::atomic<bool> g_started{false};

void refuse(const char* call, const char* why)
{
    qz::debug::output(std::string("CalderwynBTU: ") + call + " refused: " + why);
}

// setField checks the text before it copies, so a refused one leaves the old value. The limit
// counts UTF-8 bytes: 128 letters of two bytes each make 256 and no longer fit the application
// name's 255.
BOOL setText(const char* call, Field field, const char16_t* value)
{
    if (!value) {
        refuse(call, "no text");
        return kFalse;
    }
    if (!qz::crash::setField(field, qz::text::toUtf8(value))) {
        refuse(call, "the text is too long or holds a line break");
        return kFalse;
    }
    return kTrue;
}

// An empty host passes, as the loop finds nothing to refuse; that is how a caller asks for no
// server.
bool validHost(std::u16string_view host)
{
    for (const char16_t c : host) {
        if (c <= u' ' || c == u'\x7f')
            return false;
    }
    return true;
}

// Keeps standard exceptions, such as a failed allocation while texts are converted, from leaving
// through the C interface; the caller gets FALSE instead.
template <typename Call> BOOL guarded(Call&& call)
{
    try {
        return call();
    } catch (const std::exception&) {
        return kFalse;
    }
}

} // namespace

extern "C" {

BOOL BT_InstallSehFilter()
{
    return guarded([] {
        const qz::crash::Settings settings = qz::crash::readSettings();
        // A setting that does not fit is only logged, and the handlers are installed all the same.
        if (!g_serverGiven && !qz::crash::setField(Field::SupportHost, settings.supportServer))
            refuse("SupportServer", "the setting is too long");
        if (!g_urlGiven && !qz::crash::setField(Field::SupportUrl, settings.supportUrl))
            refuse("SupportURL", "the setting is too long");
        // Handlers come before the work on old reports, so a crash during that work is already
        // caught. Once installed, a repeated call returns true and keeps the first folder and
        // sending choice.
        const bool installed =
            qz::crash::installHandlers(settings.reportFolder, settings.sendReports);
        if (!g_started.exchange(true)) {
            qz::crash::recoverPartialReports(settings.reportFolder);
            if (settings.sendReports)
                qz::crash::startSending(settings.reportFolder);
            else
                qz::debug::output("CalderwynBTU: crash reports stay in " + settings.reportFolder +
                                  " (sending is off)");
        }
        return installed ? kTrue : kFalse;
    });
}

BOOL BT_SetAppVersion(const char16_t* version)
{
    return guarded([&] { return setText("BT_SetAppVersion", Field::AppVersion, version); });
}

BOOL BT_SetAppName(const char16_t* name)
{
    return guarded([&] { return setText("BT_SetAppName", Field::AppName, name); });
}

BOOL BT_SetFlags(qz::DWORD flags)
{
    // Needs no guarded(): it only stores an atomic number, and any value is accepted.
    qz::crash::setFlags(flags);
    return kTrue;
}

BOOL BT_SetDumpType(qz::DWORD dumpType)
{
    qz::crash::setDumpType(dumpType);
    return kTrue;
}

BOOL BT_SetSupportServer(const char16_t* host, qz::UINT port)
{
    return guarded([&] {
        if (port == 0 || port > 65535) {
            refuse("BT_SetSupportServer", "the port is not between 1 and 65535");
            return kFalse;
        }
        // A null host skips this check and is refused by setText below.
        if (host && !validHost(host)) {
            refuse("BT_SetSupportServer", "the host holds spaces or control characters");
            return kFalse;
        }
        if (setText("BT_SetSupportServer", Field::SupportHost, host) != kTrue)
            return kFalse;
        // The port is stored only after the host was accepted, so a refused call changes neither.
        qz::crash::setSupportPort(port);
        // Set only on success; after a refused call the configured server can still be filled in
        // at install.
        g_serverGiven = true;
        qz::crash::supportServerChanged();
        return kTrue;
    });
}

BOOL BT_SetSupportURL(const char16_t* url)
{
    return guarded([&] {
        if (setText("BT_SetSupportURL", Field::SupportUrl, url) != kTrue)
            return kFalse;
        // From here on BT_InstallSehFilter leaves this address in place of the configured one.
        g_urlGiven = true;
        return kTrue;
    });
}

} // extern "C"

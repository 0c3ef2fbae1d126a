// Stand-ins for QzSvcRTc.so, QzRTCfg.so and CalderwynBTU.so in the main window's tests: each
// call appends a line "<name> <arguments>" to the file named by QZ_FAKE_MODULE_LOG, and a call
// whose name is listed in QZ_FAKE_MODULE_FAIL returns 0. QZ_FAKE_KIND picks the library built;
// QZ_FAKE_OMIT_RELOAD leaves QzRealTimeConfigServiceDBReload out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "platform/types.h"
#include "platform/window.h"

namespace {

// Opens, appends and closes on each call, so a line is in the file as soon as the call returns and
// a test can read it at once. An unset or empty variable, or a file that can't be opened, drops
// the line silently. A call without arguments leaves no trailing blank.
void record(const char* name, const std::string& arguments = {})
{
    const char* file = std::getenv("QZ_FAKE_MODULE_LOG");
    if (!file || !*file)
        return;
    if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s%s%s\n", name, arguments.empty() ? "" : " ", arguments.c_str());
        std::fclose(out);
    }
}

// Records first and decides afterwards, so a call told to fail still leaves its line. The name is
// looked for anywhere in the variable's text, so any separator works between names, but a name
// contained in a longer listed one would match as well.
qz::BOOL result(const char* name, const std::string& arguments = {})
{
    record(name, arguments);
    const char* fail = std::getenv("QZ_FAKE_MODULE_FAIL");
    return fail && std::strstr(fail, name) ? 0 : 1;
}

// Marked maybe_unused because the kind 2 library has no text arguments. A null pointer is logged
// as "(null)", which keeps it apart from an empty string.
[[maybe_unused]] std::string utf8(const char16_t* text)
{
    return text ? qz::text::toUtf8(text) : std::string("(null)");
}

} // namespace

// C linkage keeps the symbol unmangled, so it can be looked up by its plain name, and default
// visibility exports it even if the build hides symbols.
#define QZ_FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#if QZ_FAKE_KIND == 1
QZ_FAKE_EXPORT qz::BOOL QzSvcRealTimeCtrlInit(qz::HWND window)
{
    // Logs just whether a handle came, since its value would differ from run to run.
    return result("QzSvcRealTimeCtrlInit", window ? "window" : "null");
}
QZ_FAKE_EXPORT void QzSvcRealTimeCtrlFree()
{
    // Returns nothing, so the list of failing names has no effect here.
    record("QzSvcRealTimeCtrlFree");
}
QZ_FAKE_EXPORT qz::BOOL QzSvcRealTimeCtrlIsVistaHigher()
{
    return result("QzSvcRealTimeCtrlIsVistaHigher");
}
QZ_FAKE_EXPORT qz::BOOL QzSvcRealTimeCtrlServiceRealTimeCleanQuery(const char16_t* path,
                                                                   const char16_t* threatName)
{
    // Both texts go into one argument: path /tmp/a with a null name gives "/tmp/a|(null)".
    return result("QzSvcRealTimeCtrlServiceRealTimeCleanQuery",
                  utf8(path) + "|" + utf8(threatName));
}
#elif QZ_FAKE_KIND == 2
// #name makes the logged text from the exported name itself, so the two can't drift apart.
#define QZ_FAKE_CONFIG(name)                                                                       \
    QZ_FAKE_EXPORT qz::BOOL name()                                                                 \
    {                                                                                              \
        return result(#name);                                                                      \
    }
QZ_FAKE_CONFIG(QzRealTimeConfigInit)
QZ_FAKE_EXPORT void QzRealTimeConfigFree()
{
    record("QzRealTimeConfigFree");
}
QZ_FAKE_CONFIG(QzRealTimeConfigServiceInstall)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceRemove)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceDBLoad)
#ifndef QZ_FAKE_OMIT_RELOAD
QZ_FAKE_CONFIG(QzRealTimeConfigServiceDBReload)
#endif
QZ_FAKE_CONFIG(QzRealTimeConfigServiceRealtimeOn)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceRealtimeOff)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceProtectPsOn)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceProtectPsOff)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceProtectFsOn)
QZ_FAKE_CONFIG(QzRealTimeConfigServiceProtectFsOff)
#elif QZ_FAKE_KIND == 3
QZ_FAKE_EXPORT qz::BOOL BT_InstallSehFilter()
{
    return result("BT_InstallSehFilter");
}
QZ_FAKE_EXPORT qz::BOOL BT_SetAppVersion(const char16_t* version)
{
    return result("BT_SetAppVersion", utf8(version));
}
QZ_FAKE_EXPORT qz::BOOL BT_SetAppName(const char16_t* name)
{
    return result("BT_SetAppName", utf8(name));
}
QZ_FAKE_EXPORT qz::BOOL BT_SetFlags(qz::DWORD flags)
{
    return result("BT_SetFlags", std::to_string(flags));
}
QZ_FAKE_EXPORT qz::BOOL BT_SetDumpType(qz::DWORD dumpType)
{
    return result("BT_SetDumpType", std::to_string(dumpType));
}
QZ_FAKE_EXPORT qz::BOOL BT_SetSupportServer(const char16_t* host, qz::UINT port)
{
    return result("BT_SetSupportServer", utf8(host) + ":" + std::to_string(port));
}
QZ_FAKE_EXPORT qz::BOOL BT_SetSupportURL(const char16_t* url)
{
    return result("BT_SetSupportURL", utf8(url));
}
#endif

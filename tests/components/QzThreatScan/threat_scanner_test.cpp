#include "components/QzThreatScan/threat_scanner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clamav.h>

#include "platform/credentials.h"
#include "platform/debug.h"
#include "platform/text.h"
#include "tests/components/QzThreatScan/scanner_support.h"

namespace qz::threatscan::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTestFiles = "/usr/share/clamav-testfiles";
constexpr const char* kEicarName = "Brevanthorix.Test.EICAR";
constexpr const char* kTestFileName = "Brevanthorix.Test.ClamAVTestFile";

template <typename R, typename... A> R callSlot(void* object, int slot, A... arguments)
{
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, arguments...);
}

bool haveTestFiles()
{
    return fs::is_directory(kTestFiles);
}

#define REQUIRE_TEST_FILES()                                                                       \
    if (!haveTestFiles())                                                                          \
    GTEST_SKIP() << "Debian's clamav-testfiles package is not installed (" << kTestFiles << ")"

// The one event of a call, checked for its seven arguments' types.
const ThreatEventRecord& onlyEvent(const ScanReply& reply)
{
    EXPECT_EQ(reply.events.size(), 1u);
    static const ThreatEventRecord none;
    if (reply.events.empty())
        return none;
    EXPECT_TRUE(reply.events.front().typesMatch) << reply.events.front().argumentCount;
    return reply.events.front();
}

void turnArchivesOn(ScannerObject& object)
{
    // What control 164 does.
    ASSERT_EQ(object.setOption(kOptionArchives, 1), S_OK);
    ASSERT_EQ(object.setOption(kOptionArchiveLimit, 1024000), S_OK);
}

using ScannerCom = ScannerTest;

TEST_F(ScannerCom, CreatedAsTheServiceDoesIt)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    EXPECT_NE(object.cookie, 0u);
    EXPECT_NE(object.cookie, 0xFEFEFEFEu);

    // In-process: no proxy, so the server process id is the caller's own.
    void* proxy = &object;
    EXPECT_EQ(object.scanner->QueryInterface(IID_IProxyManager, &proxy), E_NOINTERFACE);
    EXPECT_EQ(proxy, nullptr);
    // One identity behind all interfaces.
    com::ComPtr<IUnknown> fromMain;
    com::ComPtr<IUnknown> fromEx;
    ASSERT_EQ(object.scanner->QueryInterface(IID_IUnknown, fromMain.putVoid()), S_OK);
    ASSERT_EQ(object.scannerEx->QueryInterface(IID_IUnknown, fromEx.putVoid()), S_OK);
    EXPECT_EQ(fromMain.get(), fromEx.get());

    // One sink per object; only the event interface has a point.
    TestSink* second = new TestSink;
    DWORD cookie = 0;
    EXPECT_EQ(object.point->Advise(second, &cookie), CONNECT_E_ADVISELIMIT);
    second->Release();
    com::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(object.scanner->QueryInterface(IID_IConnectionPointContainer, container.putVoid()),
              S_OK);
    com::ComPtr<IConnectionPoint> other;
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, other.put()), CONNECT_E_NOCONNECTION);

    // The object's own operations at their positions.
    com::Bstr version;
    ASSERT_EQ(callSlot<HRESULT>(object.scanner.get(), 3, version.put()), S_OK);
    EXPECT_EQ(version.view().substr(0, 10), u"libclamav ");
    ULONG signatures = 0;
    ASSERT_EQ(callSlot<HRESULT>(object.scanner.get(), 4, &signatures), S_OK);
    EXPECT_GE(signatures, 2u);
    LONG value = -1;
    ASSERT_EQ(callSlot<HRESULT>(object.scanner.get(), 5, LONG(71), &value), S_OK);
    EXPECT_EQ(value, 1);
    com::Bstr list;
    ASSERT_EQ(callSlot<HRESULT>(object.scanner.get(), 6, LONG(44), list.put()), S_OK);
    EXPECT_EQ(list.view(), extensionList());
    for (const int slot : {8, 9, 10, 11, 14, 17, 18})
        EXPECT_EQ(callSlot<HRESULT>(object.scanner.get(), slot), E_NOTIMPL) << slot;
    for (const int slot : {4, 5, 6})
        EXPECT_EQ(callSlot<HRESULT>(object.scannerEx.get(), slot), E_NOTIMPL) << slot;
    com::Bstr status;
    ASSERT_EQ(callSlot<HRESULT>(object.scanner.get(), 13, LONG(kStatusInfected), status.put()),
              S_OK);
    EXPECT_EQ(status.view(), u"infected");
    EXPECT_EQ(callSlot<HRESULT>(object.scanner.get(), 13, LONG(1), status.put()), E_INVALIDARG);
    ULONG objects = 0;
    ULONG generation = 0;
    ASSERT_EQ(callSlot<HRESULT>(object.scannerEx.get(), 3, &objects, &signatures, &generation),
              S_OK);
    EXPECT_EQ(objects, 1u);
    EXPECT_GE(generation, 1u);
}

TEST_F(ScannerCom, EveryScanCallReportsInfectedAndCleanFiles)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string infected = write("eicar.com", eicar());
    const std::string clean = write("readme.txt", "nothing to see here\n");
    for (const ScanCall call :
         {ScanCall::ScanPath, ScanCall::ScanPathEx, ScanCall::ScanHandle, ScanCall::ScanHandleEx}) {
        SCOPED_TRACE(callName(call));
        const ScanReply found = object.scan(call, infected);
        EXPECT_EQ(found.result, S_OK);
        const ThreatEventRecord& threat = onlyEvent(found);
        EXPECT_EQ(threat.path, infected);
        EXPECT_EQ(threat.status, kStatusInfected);
        EXPECT_EQ(threat.threat, kEicarName); // without ".UNOFFICIAL"
        EXPECT_EQ(threat.depth, 0);
        EXPECT_EQ(threat.engineResult, 1);
        EXPECT_EQ(found.lastStatus, kStatusInfected);
        EXPECT_EQ(found.eventCount, 1);
        EXPECT_EQ(found.threatName, kEicarName);
        EXPECT_TRUE(fs::exists(infected)); // a scan never deletes

        const ScanReply none = object.scan(call, clean);
        EXPECT_EQ(none.result, S_OK);
        const ThreatEventRecord& ok = onlyEvent(none);
        EXPECT_EQ(ok.path, clean);
        EXPECT_EQ(ok.status, kStatusClean);
        EXPECT_EQ(ok.threat, "");
        EXPECT_EQ(none.threatName, "");
    }
}

TEST_F(ScannerCom, ArchiveMembersAreReportedByTheirInnerPath)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string archive = write("archive.zip", zipOf({{"eicar.com", eicar()}}));
    const std::string nested =
        write("outer.zip",
              zipOf({{"readme.txt", "hello"}, {"inner.zip", zipOf({{"eicar.com", eicar()}})}}));
    const std::string twice =
        write("twice.zip", zipOf({{"a.com", eicar()}, {"b.txt", "x"}, {"c.com", eicar()}}));

    // Archive scanning is off as the service starts: the archive is one plain file.
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, archive)).status, kStatusClean);

    turnArchivesOn(object);
    const ThreatEventRecord member = onlyEvent(object.scan(ScanCall::ScanPath, archive));
    EXPECT_EQ(member.path, archive + "=>eicar.com");
    EXPECT_EQ(member.depth, 1);
    EXPECT_EQ(member.status, kStatusInfected);
    EXPECT_EQ(member.threat, kEicarName);

    const ThreatEventRecord deep = onlyEvent(object.scan(ScanCall::ScanHandleEx, nested));
    EXPECT_EQ(deep.path, nested + "=>inner.zip=>eicar.com");
    EXPECT_EQ(deep.depth, 2);

    const ScanReply both = object.scan(ScanCall::ScanPath, twice);
    ASSERT_EQ(both.events.size(), 2u);
    EXPECT_EQ(both.events[0].path, twice + "=>a.com");
    EXPECT_EQ(both.events[1].path, twice + "=>c.com");
    EXPECT_EQ(both.eventCount, 2);

    // And off again, as control 165 does.
    ASSERT_EQ(object.setOption(kOptionArchives, 0), S_OK);
    ASSERT_EQ(object.setOption(kOptionArchiveLimit, 1), S_OK);
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, archive)).status, kStatusClean);
}

TEST_F(ScannerCom, DetectsEveryClamAVTestFile)
{
    REQUIRE_TEST_FILES();
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    turnArchivesOn(object);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(kTestFiles)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const ScanReply reply = object.scan(ScanCall::ScanPath, entry.path().string());
        ASSERT_FALSE(reply.events.empty()) << entry.path();
        EXPECT_EQ(reply.lastStatus, kStatusInfected) << entry.path();
        EXPECT_EQ(reply.threatName, kTestFileName) << entry.path();
        EXPECT_EQ(reply.events.front().path.rfind(entry.path().string(), 0), 0u);
    }
    EXPECT_GE(files, 40);
}

// The engine's own clean cache would take an archive scanned without unpacking as clean for a
// later scan that unpacks it. (The package's files are old enough to be remembered.)
TEST_F(ScannerCom, AScanWithoutArchivesDoesNotHideThemFromALaterOne)
{
    REQUIRE_TEST_FILES();
    ScannerObject onAccess;
    ScannerObject manual;
    ASSERT_EQ(onAccess.create(), S_OK);
    ASSERT_EQ(manual.create(), S_OK);
    turnArchivesOn(manual);
    const std::string archive = std::string(kTestFiles) + "/clam.zip";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(onlyEvent(onAccess.scan(ScanCall::ScanPath, archive)).status, kStatusClean);
        EXPECT_EQ(onlyEvent(manual.scan(ScanCall::ScanPath, archive)).status, kStatusInfected);
    }
}

TEST_F(ScannerCom, CleansAsTheSinkAnswers)
{
    struct Case
    {
        ScanCall call;
        LONG answer;
        bool deleted;
    };
    const Case cases[] = {
        {ScanCall::ScanPath, kAnswerDelete, true},
        {ScanCall::ScanPathEx, kAnswerQuarantineDelete, true},
        {ScanCall::ScanHandle, kAnswerDelete, true},
        {ScanCall::ScanHandleEx, kAnswerQuarantineDelete, true},
        {ScanCall::ScanPathEx, 1, false},
        {ScanCall::ScanHandleEx, 0, false},
    };
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(callName(c.call)) + " answer " + std::to_string(c.answer));
        const std::string path = write("clean-me.com", eicar());
        object.sink->answer = [&](const ThreatEventRecord&) { return c.answer; };
        const ScanReply reply = object.scan(c.call, path, kModeClean);
        EXPECT_EQ(reply.result, S_OK);
        ASSERT_EQ(reply.events.size(), c.deleted ? 2u : 1u);
        EXPECT_EQ(reply.events[0].status, kStatusInfected);
        EXPECT_EQ(fs::exists(path), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(reply.events[1].status, kStatusDeleted);
            EXPECT_EQ(reply.events[1].path, path);
            EXPECT_EQ(reply.events[1].threat, kEicarName);
            EXPECT_TRUE(reply.events[1].typesMatch);
            EXPECT_EQ(reply.lastStatus, kStatusDeleted);
        }
    }

    // A member's archive is the object deleted.
    turnArchivesOn(object);
    const std::string archive =
        write("bundle.zip", zipOf({{"x.txt", "x"}, {"eicar.com", eicar()}}));
    object.sink->answer = [](const ThreatEventRecord&) { return kAnswerDelete; };
    const ScanReply reply = object.scan(ScanCall::ScanPath, archive, kModeClean);
    ASSERT_EQ(reply.events.size(), 2u);
    EXPECT_EQ(reply.events[0].path, archive + "=>eicar.com");
    EXPECT_EQ(reply.events[1].path, archive);
    EXPECT_EQ(reply.events[1].status, kStatusDeleted);
    EXPECT_FALSE(fs::exists(archive));
}

// The service's clean sinks answer 5 to the first events of a path even when its status is 0.
TEST_F(ScannerCom, ACleanOfACleanFileReportsItOnceAndKeepsIt)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    object.sink->answer = [](const ThreatEventRecord&) { return kAnswerQuarantineDelete; };
    const std::string path = write("letter.txt", "dear reader\n");
    for (const ScanCall call : {ScanCall::ScanPath, ScanCall::ScanHandle}) {
        const ScanReply reply = object.scan(call, path, kModeClean);
        EXPECT_EQ(onlyEvent(reply).status, kStatusClean);
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST_F(ScannerCom, CleaningNeverFollowsALinkNorDeletesAReplacement)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    object.sink->answer = [](const ThreatEventRecord&) { return kAnswerDelete; };
    const std::string target = write("target.com", eicar());
    const std::string link = file("link.com");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const ThreatEventRecord skipped = onlyEvent(object.scan(ScanCall::ScanPath, link, kModeClean));
    EXPECT_EQ(skipped.status, kStatusSkipped);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));

    // The name is given to another file after the descriptor was opened.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other = write("other.txt", "someone else's file\n");
    ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0);
    com::Bstr path(text::fromUtf8(target));
    LONG status = 0;
    LONG count = 0;
    com::Bstr name;
    object.sink->clear();
    EXPECT_NE(callSlot<HRESULT>(object.scanner.get(), 19, LONGLONG(fd), path.get(), kModeClean,
                                &status, &count, name.put()),
              S_OK);
    const auto events = object.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, kStatusInfected);
    EXPECT_EQ(events[1].status, kStatusNotDeleted);
    EXPECT_EQ(events[1].error, ESTALE);
    EXPECT_EQ(qz::test::readFile(target), "someone else's file\n");
}

// A thread that serves a client deletes with the client's rights: in a sticky folder only the
// file's owner may.
TEST_F(ScannerCom, ACleanForAClientDeletesOnlyWhatTheClientMay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOwner = 61201;
    constexpr uid_t kClient = 61202;
    ASSERT_EQ(::chmod(m_folder.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file("").c_str(), 01777), 0);
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    object.sink->answer = [](const ThreatEventRecord&) { return kAnswerDelete; };
    struct Case
    {
        const char* what;
        uid_t fileOwner;
        bool deleted;
    };
    const Case cases[] = {
        {"another user's file", kOwner, false},
        {"the client's own file", kClient, true},
    };
    qz::credentials::Credentials client;
    client.uid = kClient;
    client.gid = kClient;
    for (const Case& c : cases) {
        const std::string path = write("sticky.com", eicar());
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        qz::credentials::ScopedThreadRequester requester(client);
        const ScanReply reply = object.scan(ScanCall::ScanHandle, path, kModeClean);
        ASSERT_EQ(reply.events.size(), 2u) << c.what;
        EXPECT_EQ(reply.events[1].status, c.deleted ? kStatusDeleted : kStatusNotDeleted) << c.what;
        EXPECT_EQ(reply.events[1].error, c.deleted ? 0 : EPERM) << c.what;
        EXPECT_EQ(fs::exists(path), !c.deleted) << c.what;
    }
    // Without a client the thread acts for the service.
    const std::string path = write("sticky.com", eicar());
    ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(object.scan(ScanCall::ScanHandle, path, kModeClean).lastStatus, kStatusDeleted);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ScannerCom, SkippedObjectsAreNeverCalledClean)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string listed = write("pagefile.sys", eicar());
    std::u16string pages = pageFileList() + u";" + text::fromUtf8(text::asciiUpper(listed));
    ASSERT_EQ(object.setTextOption(kOptionPageFileList, pages), S_OK);
    const std::string big = file("big.bin");
    {
        std::ofstream out(big);
    }
    fs::resize_file(big, (100ull << 20) + 1); // sparse: nothing to read, over the limit
    const std::string pipe = file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = file("link");
    ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);

    struct Case
    {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {listed, "page file"},
        {write("setup.MSI", eicar()), "excluded extension"},
        {write("notes.Vdb", eicar()), "excluded extension"},
        {big, "size limit"},
        {pipe, "not a regular file"},
        {link, "symbolic link"},
    };
    for (const Case& c : cases) {
        const ThreatEventRecord event = onlyEvent(object.scan(ScanCall::ScanPath, c.path));
        EXPECT_EQ(event.status, kStatusSkipped) << c.path;
        EXPECT_EQ(event.reason, c.reason) << c.path;
        EXPECT_EQ(event.engineResult, -1) << c.path;
    }
    // "msi" as an inner part of a name is no extension.
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, write("msi.com", eicar()))).status,
              kStatusInfected);
}

TEST_F(ScannerCom, ArchiveLimitsLeaveObjectsSkippedNotClean)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string archive =
        write("padded.zip", zipOf({{"pad.bin", std::string(4096, 'p')}, {"eicar.com", eicar()}}));
    ASSERT_EQ(object.setOption(kOptionArchives, 1), S_OK);
    ASSERT_EQ(object.setOption(kOptionArchiveLimit, 1), S_OK); // 1 KiB
    const ThreatEventRecord limited = onlyEvent(object.scan(ScanCall::ScanPath, archive));
    EXPECT_EQ(limited.status, kStatusSkipped);
    EXPECT_EQ(limited.reason, "archive content limit");
    ASSERT_EQ(object.setOption(kOptionArchiveLimit, 1024000), S_OK);
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, archive)).status, kStatusInfected);

    // Nesting deeper than the engine goes.
    std::string onion = zipOf({{"core.txt", "clean"}});
    for (int level = 0; level < 20; ++level)
        onion = zipOf({{"layer.zip", onion}});
    const ThreatEventRecord deep =
        onlyEvent(object.scan(ScanCall::ScanPath, write("onion.zip", onion)));
    EXPECT_EQ(deep.status, kStatusSkipped);
    EXPECT_NE(deep.reason.find("MaxRecursion"), std::string::npos) << deep.reason;
}

TEST_F(ScannerCom, StrictHeuristicsReportTheirFindingsAsHeur)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    turnArchivesOn(object);
    const std::string locked =
        write("locked.zip", zipOf({{"secret.txt", std::string(100, 's')}}, true));
    struct Case
    {
        LONG heuristics;
        LONG strict;
        LONG status;
    };
    for (const Case c :
         {Case{1, 0, kStatusClean}, Case{1, 1, kStatusInfected}, Case{0, 1, kStatusClean}}) {
        ASSERT_EQ(object.setOption(kOptionHeuristics, c.heuristics), S_OK);
        ASSERT_EQ(object.setOption(kOptionStrictHeuristics, c.strict), S_OK);
        const ThreatEventRecord event = onlyEvent(object.scan(ScanCall::ScanPath, locked));
        EXPECT_EQ(event.status, c.status) << c.heuristics << c.strict;
        if (c.status == kStatusInfected) {
            EXPECT_EQ(event.threat, "Brevanthorix.Heur.Encrypted.Zip");
        }
    }
}

TEST_F(ScannerCom, FoldersAreWalkedWithoutFollowingLinks)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string folder = file("tree");
    write("tree/a.txt", "plain");
    const std::string infected = write("tree/sub/eicar.com", eicar());
    const std::string outside = write("outside.com", eicar());
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link.com").c_str()), 0);
    ASSERT_EQ(::symlink(file("").c_str(), (folder + "/up").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);

    const ScanReply reply = object.scan(ScanCall::ScanPath, folder + "/");
    EXPECT_EQ(reply.result, S_OK);
    ASSERT_EQ(reply.events.size(), 2u);
    EXPECT_EQ(reply.events[0].path, folder + "/a.txt");
    EXPECT_EQ(reply.events[0].status, kStatusClean);
    EXPECT_EQ(reply.events[1].path, infected);
    EXPECT_EQ(reply.events[1].status, kStatusInfected);

    // A clean of the folder deletes what the sink says, and only that.
    object.sink->answer = [](const ThreatEventRecord& e) {
        return e.status == kStatusInfected ? kAnswerDelete : 1;
    };
    EXPECT_EQ(object.scan(ScanCall::ScanPathEx, folder, kModeClean).events.size(), 3u);
    EXPECT_FALSE(fs::exists(infected));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(folder + "/a.txt"));
}

TEST_F(ScannerCom, BadRequestsGetClearAnswers)
{
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const std::string clean = write("ok.txt", "ok");

    ScanReply empty = object.scan(ScanCall::ScanPath, "");
    EXPECT_EQ(empty.result, E_INVALIDARG);
    EXPECT_TRUE(empty.events.empty());
    EXPECT_EQ(empty.eventCount, 0);
    EXPECT_EQ(object.scan(ScanCall::ScanPathEx, clean, 5).result, E_INVALIDARG);

    const std::string missing = file("missing.com");
    const ScanReply gone = object.scan(ScanCall::ScanPath, missing);
    EXPECT_EQ(gone.result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    const ThreatEventRecord& error = onlyEvent(gone);
    EXPECT_EQ(error.status, kStatusError);
    EXPECT_EQ(error.error, ENOENT);
    EXPECT_EQ(error.path, missing);

    LONG status = 0;
    LONG count = 0;
    com::Bstr name;
    com::Bstr path(text::fromUtf8(clean));
    EXPECT_EQ(callSlot<HRESULT>(object.scanner.get(), 19, LONGLONG(-1), path.get(), kModeScan,
                                &status, &count, name.put()),
              E_HANDLE);
    const int closed = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(closed);
    object.sink->clear();
    EXPECT_EQ(callSlot<HRESULT>(object.scannerEx.get(), 8, LONGLONG(closed), path.get(),
                                LONGLONG(0), kModeScan, &status, &count, name.put()),
              E_HANDLE);
    EXPECT_EQ(status, kStatusError);
    EXPECT_EQ(count, 1);
}

TEST_F(ScannerCom, ThirteenObjectsScanConcurrentlyOnOneEngine)
{
    constexpr int kObjects = 13;
    std::vector<std::unique_ptr<ScannerObject>> objects;
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(std::make_unique<ScannerObject>());
        ASSERT_EQ(objects.back()->create(), S_OK);
        turnArchivesOn(*objects.back());
        objects.back()->checkHandleClosed = false;
    }
    ULONG count = 0;
    ULONG generation = 0;
    ASSERT_EQ(objects.front()->scannerEx->GetEngineInfo(&count, nullptr, &generation), S_OK);
    EXPECT_EQ(count, ULONG(kObjects));
    for (const auto& object : objects) {
        ULONG same = 0;
        ASSERT_EQ(object->scannerEx->GetEngineInfo(nullptr, nullptr, &same), S_OK);
        EXPECT_EQ(same, generation); // one engine for all
    }

    const std::string infected = write("eicar.com", eicar());
    const std::string clean = write("clean.txt", std::string(20000, 'c'));
    const std::string archive = write("archive.zip", zipOf({{"x.txt", "x"}, {"e.com", eicar()}}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kObjects; ++i)
        threads.emplace_back([&, i] {
            ScannerObject& object = *objects[i];
            const ScanCall call = i % 2 ? ScanCall::ScanHandleEx : ScanCall::ScanPathEx;
            for (int round = 0; round < 15; ++round) {
                const ScanReply a = object.scan(call, infected);
                const ScanReply b = object.scan(call, clean);
                const ScanReply c = object.scan(call, archive);
                if (a.events.size() != 1 || a.events[0].status != kStatusInfected ||
                    b.events.size() != 1 || b.events[0].status != kStatusClean ||
                    c.events.size() != 1 || c.events[0].path != archive + "=>e.com")
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    objects.resize(1);
    ASSERT_EQ(objects.front()->scannerEx->GetEngineInfo(&count, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(ScannerCom, RefreshLoadsChangedSignatures)
{
    // A file old enough for its clean result to be remembered.
    std::string sample;
    for (const char* candidate : {"/etc/debian_version", "/usr/lib/os-release", "/etc/hostname"})
        if (fs::is_regular_file(candidate) && fs::file_size(candidate) > 0) {
            sample = candidate;
            break;
        }
    if (sample.empty())
        GTEST_SKIP() << "no old system file to use";
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, sample)).status, kStatusClean);
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, sample)).status, kStatusClean);

    ULONG first = 0;
    ULONG generation = 0;
    ASSERT_EQ(object.scannerEx->GetEngineInfo(nullptr, nullptr, &first), S_OK);
    ASSERT_EQ(object.setOption(kOptionRefresh, 1), S_OK); // nothing changed
    ASSERT_EQ(object.scannerEx->GetEngineInfo(nullptr, nullptr, &generation), S_OK);
    EXPECT_EQ(generation, first);

    const std::string bytes = qz::test::readFile(sample);
    ASSERT_TRUE(qz::test::writeFile(vdb("refresh.hdb"), md5Hex(bytes) + ":" +
                                                            std::to_string(bytes.size()) +
                                                            ":Brevanthorix.Test.Refresh\n"));
    ASSERT_EQ(object.setOption(kOptionRefresh, 1), S_OK);
    ASSERT_EQ(object.scannerEx->GetEngineInfo(nullptr, nullptr, &generation), S_OK);
    EXPECT_EQ(generation, first + 1);
    const ThreatEventRecord found = onlyEvent(object.scan(ScanCall::ScanPath, sample));
    EXPECT_EQ(found.status, kStatusInfected);
    EXPECT_EQ(found.threat, "Brevanthorix.Test.Refresh");

    // A broken file keeps the engine that works; a forced reload makes a new one.
    ASSERT_TRUE(qz::test::writeFile(vdb("broken.hdb"), "not a signature\n"));
    EXPECT_EQ(object.setOption(kOptionRefresh, 1), E_FAIL);
    EXPECT_EQ(onlyEvent(object.scan(ScanCall::ScanPath, sample)).status, kStatusInfected);
    fs::remove(vdb("broken.hdb"));
    EXPECT_EQ(callSlot<HRESULT>(object.scanner.get(), 7), S_OK);
    ASSERT_EQ(object.scannerEx->GetEngineInfo(nullptr, nullptr, &generation), S_OK);
    EXPECT_EQ(generation, first + 2);
}

TEST_F(ScannerCom, NoObjectWithoutSignaturesItCanTrust)
{
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        bool rootOnly;
    };
    const std::string bad = vdb("bad.hdb");
    const Case cases[] = {
        {"a bad line", [&] { qz::test::writeFile(bad, "44d88612fea8a8f36de82e1278abb02f:68\n"); },
         false},
        {"no signatures", [&] { fs::remove_all(vdb("")), fs::create_directories(vdb("")); }, false},
        {"a file others may change",
         [&] {
             fs::permissions(vdb("brevanthorix.hdb"), fs::perms::group_write,
                             fs::perm_options::add);
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0)
            continue; // only root refuses files of other users
        SCOPED_TRACE(c.what);
        fs::remove_all(vdb(""));
        fs::create_directories(vdb(""));
        fs::copy_file(std::string(std::getenv("QZ_TEST_PROGRAM_DIR")) + "/Vdb/brevanthorix.hdb",
                      vdb("brevanthorix.hdb"));
        c.prepare();
        void* object = &object;
        EXPECT_EQ(CoCreateInstance(CLSID_ThreatScanner, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                   &object),
                  E_FAIL);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(ScannerCom, TheSystemDatabaseIsLoadedWhenItHasSignatures)
{
    const std::string system = m_folder.root() + "/clamav";
    fs::create_directories(system);
    const std::string sample = "a sample only the system database knows\n";
    ASSERT_TRUE(qz::test::writeFile(system + "/local.hdb", md5Hex(sample) + ":" +
                                                               std::to_string(sample.size()) +
                                                               ":Local.Sample\n"));
    setEngineSetting(u"SystemDatabase", system);
    // Ours may even be empty then.
    fs::remove(vdb("brevanthorix.hdb"));
    ScannerObject object;
    ASSERT_EQ(object.create(), S_OK);
    const ThreatEventRecord found =
        onlyEvent(object.scan(ScanCall::ScanPath, write("s.txt", sample)));
    EXPECT_EQ(found.status, kStatusInfected);
    EXPECT_EQ(found.threat, "Local.Sample");
}

// As root, a system database (the setting decides what the service deletes) loads only from a
// folder root alone can write, with every folder above it.
TEST_F(ScannerCom, RootLoadsNoSystemDatabaseOthersCanWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule of root's own inputs needs root";
    const std::string sample = "a sample only the planted database knows\n";
    const std::string line =
        md5Hex(sample) + ":" + std::to_string(sample.size()) + ":Planted.Sample\n";
    struct Case
    {
        const char* what;
        std::function<void(const std::string& folder)> plant;
        bool loads;
    };
    const Case cases[] = {
        {"root's alone", [](const std::string&) {}, true},
        {"a member's folder",
         [](const std::string& folder) { ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0); },
         false},
        {"a member's file",
         [](const std::string& folder) {
             ASSERT_EQ(::chown((folder + "/planted.hdb").c_str(), 54321, 54321), 0);
         },
         false},
        {"below a group-writable folder",
         [](const std::string& folder) {
             ASSERT_EQ(::chmod(fs::path(folder).parent_path().c_str(), 0775), 0);
         },
         false},
        {"through a member's link",
         [](const std::string& folder) {
             const std::string link = folder + ".link";
             ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
             ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
             setEngineSetting(u"SystemDatabase", link);
         },
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = m_folder.root() + "/db" + std::to_string(++round);
        const std::string folder = parent + "/clamav";
        fs::create_directories(folder);
        ASSERT_TRUE(qz::test::writeFile(folder + "/planted.hdb", line));
        setEngineSetting(u"SystemDatabase", folder);
        c.plant(folder);
        ScannerObject object;
        ASSERT_EQ(object.create(), S_OK);
        const ThreatEventRecord found =
            onlyEvent(object.scan(ScanCall::ScanPath, write("p.txt", sample)));
        EXPECT_EQ(found.status == kStatusInfected, c.loads) << found.threat;
        ::chmod(parent.c_str(), 0755);
    }
}

TEST_F(ScannerCom, TemporaryFilesStayInAPrivateFolder)
{
    const std::string base = m_folder.root() + "/scantemp";
    const std::string stale = base + "/2147483646"; // no such process
    fs::create_directories(stale);
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(qz::test::writeFile(stale + "/clamav-left-behind.tmp", "x"));
    const std::string own = base + "/" + std::to_string(::getpid());
    {
        ScannerObject object;
        ASSERT_EQ(object.create(), S_OK);
        EXPECT_FALSE(fs::exists(stale));
        ASSERT_TRUE(fs::is_directory(own));
        EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
        turnArchivesOn(object);
        object.scan(ScanCall::ScanPath,
                    write("a.zip", zipOf({{"deep.zip", zipOf({{"e.com", eicar()}})}})));
        EXPECT_TRUE(fs::is_empty(own));
    }
    EXPECT_FALSE(fs::exists(own)); // gone with the last object

    // A configured folder others can enter is not used, and never stops the engine: the
    // default private folder serves instead, and the log says so.
    fs::permissions(base, fs::perms::others_exec, fs::perm_options::add);
    {
        ScannerObject fallback;
        EXPECT_EQ(fallback.create(), S_OK);
        EXPECT_FALSE(fs::exists(own));
        const auto lines = debug::recentLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("the TempFolder setting is not used") != std::string::npos;
        }));
    }
    for (const std::string& unusable :
         {std::string("relative/folder"), m_folder.root() + "/no/such/parent"}) {
        setEngineSetting(u"TempFolder", unusable);
        ScannerObject fallback;
        EXPECT_EQ(fallback.create(), S_OK) << unusable;
    }

    // When someone else holds the usual name, a fresh folder beside it serves.
    const std::string tmp = m_folder.root() + "/tmp";
    const std::string usual = tmp + "/brevanthorix-scan-" + std::to_string(::geteuid());
    fs::create_directories(usual);
    fs::permissions(usual, fs::perms::all, fs::perm_options::replace);
    setEngineSetting(u"TempFolder", "");
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    {
        ScannerObject object;
        EXPECT_EQ(object.create(), S_OK);
        int beside = 0;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().string().rfind(usual + "-", 0) == 0 &&
                (entry.status().permissions() & fs::perms::all) == fs::perms::owner_all)
                ++beside;
        EXPECT_EQ(beside, 1);
        EXPECT_TRUE(fs::is_empty(usual));
    }
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1);
}

// One bad line fails a whole database, so each file of ours must load on its own, fully.
TEST(SignatureFiles, LoadLineByLine)
{
    ASSERT_EQ(cl_init(CL_INIT_DEFAULT), CL_SUCCESS);
    const std::string folder = std::string(std::getenv("QZ_TEST_PROGRAM_DIR")) + "/Vdb";
    int files = 0;
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Other engines keep their rules in subfolders, which libclamav does not enter.
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string content = qz::test::readFile(entry.path().string());
        all += content;
        const auto lines = std::count(content.begin(), content.end(), '\n');
        cl_engine* engine = cl_engine_new();
        unsigned signatures = 0;
        EXPECT_EQ(cl_load(entry.path().c_str(), engine, &signatures, CL_DB_STDOPT), CL_SUCCESS)
            << entry.path();
        EXPECT_EQ(signatures, unsigned(lines)) << entry.path();
        cl_engine_free(engine);
    }
    EXPECT_GE(files, 1);
    EXPECT_NE(all.find(std::string("44d88612fea8a8f36de82e1278abb02f:68:") + kEicarName),
              std::string::npos);
    EXPECT_NE(all.find(std::string("aa15bcf478d165efd2065190eb473bcb:544:") + kTestFileName),
              std::string::npos);
}

} // namespace
} // namespace qz::threatscan::test

/*
 * Routes registry paths to providers that answer for parts of the tree, and supplies one such
 * provider, which shows the processors listed in /proc/cpuinfo as keys. findView picks the
 * provider whose path starts the requested one and hands it the remaining names; viewChildren
 * tells which key names the view paths add below a given key. Views come from a fixed table, whose
 * providers are made on first use, and from ScopedView objects, which register themselves for
 * their lifetime and are searched first. The scoped list is shared under a mutex, with an atomic
 * count beside it that lets lookups skip the lock while the list is empty.
 */
#include "platform/registry_views.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/registry.h"
#include "platform/text.h"

namespace qz::registry {
namespace {

// The table stores plain function pointers without arguments, while makeProcessorView takes a
// reader, so this wrapper fits it to the table.
std::unique_ptr<ViewProvider> makeDefaultProcessorView()
{
    return makeProcessorView();
}

// The table of views. The Run keys (XDG autostart) join here.
constexpr std::array<ViewEntry, 1> kViews{{
    {Tree::LocalMachine, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor",
     &makeDefaultProcessorView},
}};

// The table's paths split once, and each provider made once, when first asked for.
struct TableView
{
    KeyPath path;
    std::once_flag once;
    // Made by tableProvider under `once`; null until a lookup first matches this path.
    std::unique_ptr<ViewProvider> provider;
};

std::array<TableView, kViews.size()>& tableViews()
{
    // The function-local static makes one thread build the array while others wait. It is filled
    // in place because a once_flag can be neither copied nor moved, and it is never deleted, so
    // lookups made during static destruction still work.
    static std::array<TableView, kViews.size()>* views = [] {
        auto* out = new std::array<TableView, kViews.size()>; // lives as long as the process
        for (std::size_t i = 0; i < kViews.size(); ++i)
            (*out)[i].path = splitPath(kViews[i].path);
        return out;
    }();
    return *views;
}

ViewProvider* tableProvider(std::size_t i)
{
    TableView& view = tableViews()[i];
    // Concurrent first callers wait here for a single creation. If create throws, the flag stays
    // unset and the next call tries again.
    std::call_once(view.once, [&] { view.provider = kViews[i].create(); });
    return view.provider.get();
}

struct ScopedEntry
{
    std::uint64_t id;
    Tree tree;
    KeyPath path;
    // Not owned; points at the object given to ScopedView.
    ViewProvider* provider;
};

std::mutex g_scopedMutex;
std::vector<ScopedEntry> g_scoped;
// The size of g_scoped, stored while g_scopedMutex is held but read without it.
std::atomic<std::size_t> g_scopedCount{0};
std::uint64_t g_nextScopedId = 1;

// True when `prefix` is the start of `path`, comparing names without regard to ASCII case.
bool startsWith(const KeyPath& path, const KeyPath& prefix)
{
    if (prefix.size() > path.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!text::equalsIgnoreCase(path[i], prefix[i]))
            return false;
    return true;
}

// Several views can share a parent key, so a name is added once, ignoring case, and the first
// spelling stays.
void addChild(std::vector<std::u16string>& names, const std::u16string& name)
{
    for (const auto& known : names)
        if (text::equalsIgnoreCase(known, name))
            return;
    names.push_back(name);
}

} // namespace

// Empty parts are dropped, so "A\\\\B\\" gives {A, B} and an empty path gives no names, which
// stands for the root of the tree.
KeyPath splitPath(std::u16string_view path)
{
    KeyPath out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start)
            out.emplace_back(path.substr(start, end - start));
        // Stepping past the separator, or past the end for the last part, is what ends the loop.
        start = end + 1;
    }
    return out;
}

// Default lookup built on listValues, matching the name without regard to ASCII case. On failure
// `value` is left unchanged.
LONG ViewProvider::readValue(const KeyPath& path, std::u16string_view name, ViewValue& value)
{
    std::vector<ViewValue> values;
    if (const LONG rc = listValues(path, values); rc != ERROR_SUCCESS)
        return rc;
    for (auto& candidate : values) {
        if (text::equalsIgnoreCase(candidate.name, name)) {
            value = std::move(candidate);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// The four changing calls refuse by default, so a provider that overrides none of them, such as
// ProcessorView, is read only.
LONG ViewProvider::writeValue(const KeyPath&, const ViewValue&)
{
    return ERROR_ACCESS_DENIED;
}
LONG ViewProvider::deleteValue(const KeyPath&, std::u16string_view)
{
    return ERROR_ACCESS_DENIED;
}
LONG ViewProvider::createKey(const KeyPath&)
{
    return ERROR_ACCESS_DENIED;
}
LONG ViewProvider::deleteKey(const KeyPath&)
{
    return ERROR_ACCESS_DENIED;
}

bool findView(Tree tree, const KeyPath& path, ViewMatch& match)
{
    auto found = [&](const KeyPath& viewPath, ViewProvider* provider) {
        match.provider = provider;
        // Keeps what follows the view's own path: with the four-name processor path, a request
        // ending in CentralProcessor\0 leaves {"0"}, and one for CentralProcessor itself leaves
        // nothing.
        match.below.assign(path.begin() + static_cast<std::ptrdiff_t>(viewPath.size()), path.end());
        return true;
    };
    // Scoped views come before the table, so they can stand in for a built-in view. Among scoped
    // views that match, the one registered first wins.
    if (g_scopedCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(g_scopedMutex);
        for (const auto& entry : g_scoped)
            if (entry.tree == tree && startsWith(path, entry.path))
                return found(entry.path, entry.provider);
    }
    auto& views = tableViews();
    for (std::size_t i = 0; i < kViews.size(); ++i)
        if (kViews[i].tree == tree && startsWith(path, views[i].path))
            return found(views[i].path, tableProvider(i));
    return false;
}

// Gives only the names that lie on the way to a view: for HARDWARE\DESCRIPTION the processor view
// adds "System". At the view's own path or below it that view adds nothing, since its provider
// lists those subkeys.
std::vector<std::u16string> viewChildren(Tree tree, const KeyPath& path)
{
    std::vector<std::u16string> names;
    auto consider = [&](Tree viewTree, const KeyPath& viewPath) {
        if (viewTree == tree && viewPath.size() > path.size() && startsWith(viewPath, path))
            addChild(names, viewPath[path.size()]);
    };
    if (g_scopedCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(g_scopedMutex);
        for (const auto& entry : g_scoped)
            consider(entry.tree, entry.path);
    }
    auto& views = tableViews();
    for (std::size_t i = 0; i < kViews.size(); ++i)
        consider(kViews[i].tree, views[i].path);
    return names;
}

// The provider is kept by pointer, so it must outlive this object.
ScopedView::ScopedView(Tree tree, std::u16string_view path, ViewProvider& provider)
{
    std::lock_guard lock(g_scopedMutex);
    m_id = g_nextScopedId++;
    g_scoped.push_back({m_id, tree, splitPath(path), &provider});
    g_scopedCount.store(g_scoped.size(), std::memory_order_release);
}

ScopedView::~ScopedView()
{
    std::lock_guard lock(g_scopedMutex);
    // Removal goes by id, not by path or provider, so two registrations of the same path and
    // provider end independently.
    std::erase_if(g_scoped, [&](const ScopedEntry& entry) { return entry.id == m_id; });
    g_scopedCount.store(g_scoped.size(), std::memory_order_release);
}

// ---- The processor view ----

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole text must be a number that fits: "12" passes, while "12a", "-1" and empty text fail.
// `out` may have been changed even when the result is false, as with "12a".
bool parseUnsigned(std::string_view s, unsigned& out)
{
    const auto result = std::from_chars(s.data(), s.data() + s.size(), out);
    return result.ec == std::errc() && result.ptr == s.data() + s.size();
}

// Writes each unit low byte first and ends with a two-byte NUL, whatever the host's byte order:
// "x86" becomes 78 00 38 00 36 00 00 00.
std::vector<std::uint8_t> stringData(std::u16string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve((text.size() + 1) * 2);
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Low byte first: 2400 (0x960) becomes 60 09 00 00.
std::vector<std::uint8_t> dwordData(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Reads to the end of the stream instead of asking for a size, because files in /proc report a
// size of zero. If it cannot be opened the result is empty, and the view then has no processors.
std::string readProcCpuInfo()
{
    std::ifstream in("/proc/cpuinfo", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProcessorView : public ViewProvider
{
public:
    explicit ProcessorView(std::function<std::string()> readCpuInfo)
        : m_readCpuInfo(readCpuInfo ? std::move(readCpuInfo) : &readProcCpuInfo)
    {}

    LONG keyExists(const KeyPath& path) override
    {
        if (path.empty() || (path.size() == 1 && find(path[0])))
            return ERROR_SUCCESS;
        return ERROR_FILE_NOT_FOUND;
    }

    LONG listSubkeys(const KeyPath& path, std::vector<std::u16string>& names) override
    {
        names.clear();
        if (path.empty()) {
            for (const auto& processor : processors())
                names.push_back(text::fromUtf8(std::to_string(processor.index)));
            return ERROR_SUCCESS;
        }
        // A processor key exists but has no subkeys, so it succeeds with an empty list; an unknown
        // key gives ERROR_FILE_NOT_FOUND.
        return keyExists(path);
    }

    LONG listValues(const KeyPath& path, std::vector<ViewValue>& values) override
    {
        values.clear();
        // The top key itself exists and holds no values.
        if (path.empty())
            return ERROR_SUCCESS;
        const ProcessorInfo* processor = path.size() == 1 ? find(path[0]) : nullptr;
        if (!processor)
            return ERROR_FILE_NOT_FOUND;
        // A field the system does not give is left out rather than shown empty.
        if (processor->hasIdentity)
            values.push_back({u"Identifier", REG_SZ, stringData(processorIdentifier(*processor))});
        if (!processor->modelName.empty())
            values.push_back(
                {u"ProcessorNameString", REG_SZ, stringData(text::fromUtf8(processor->modelName))});
        if (!processor->vendor.empty())
            values.push_back(
                {u"VendorIdentifier", REG_SZ, stringData(text::fromUtf8(processor->vendor))});
        if (processor->mhz != 0)
            values.push_back({u"~MHz", REG_DWORD, dwordData(processor->mhz)});
        return ERROR_SUCCESS;
    }

private:
    const std::vector<ProcessorInfo>& processors()
    {
        // The processors of a running system do not change, as on Windows, where these values
        // are written once at boot.
        std::call_once(m_once, [this] { m_processors = parseCpuInfo(m_readCpuInfo()); });
        return m_processors;
    }

    // Compares with the decimal text of the index, so "0" matches processor 0 but "00" does not.
    // The pointer stays valid as long as the view, since the vector is not changed after it is
    // first filled.
    const ProcessorInfo* find(const std::u16string& name)
    {
        for (const auto& processor : processors())
            if (text::fromUtf8(std::to_string(processor.index)) == name)
                return &processor;
        return nullptr;
    }

    std::function<std::string()> m_readCpuInfo;
    std::once_flag m_once;
    std::vector<ProcessorInfo> m_processors;
};

} // namespace

// Each "processor" line closes the record before it and opens a new one. Fields seen before the
// first such line, or after one whose number does not parse, are dropped.
std::vector<ProcessorInfo> parseCpuInfo(std::string_view text)
{
    std::vector<ProcessorInfo> out;
    ProcessorInfo current;
    bool inProcessor = false;
    bool hasFamily = false, hasModel = false, hasStepping = false;
    auto finish = [&] {
        if (inProcessor) {
            // Zero is a valid stepping, so flags rather than the numbers tell whether all three
            // were given; without all three no Identifier value is shown.
            current.hasIdentity = hasFamily && hasModel && hasStepping;
            out.push_back(current);
        }
        current = ProcessorInfo{};
        inProcessor = hasFamily = hasModel = hasStepping = false;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first colon, so a value may contain more of them; lines without one, such
        // as the blank lines between processors, are skipped.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "processor") {
            finish();
            inProcessor = parseUnsigned(value, current.index);
        } else if (key == "vendor_id") {
            current.vendor = value;
        } else if (key == "model name") {
            current.modelName = value;
        } else if (key == "cpu family") {
            hasFamily = parseUnsigned(value, current.family);
        } else if (key == "model") {
            hasModel = parseUnsigned(value, current.model);
        } else if (key == "stepping") {
            hasStepping = parseUnsigned(value, current.stepping);
        } else if (key == "cpu MHz") {
            double mhz = 0;
            const auto result = std::from_chars(value.data(), value.data() + value.size(), mhz);
            // The upper bound keeps the rounded number within 32 bits, and the comparisons also
            // reject NaN. For example, 2399.998 is stored as 2400; a rejected figure leaves mhz as
            // it was.
            if (result.ec == std::errc() && mhz > 0 && mhz < 4.0e9)
                current.mhz = static_cast<unsigned>(std::lround(mhz));
        }
    }
    // The last processor has no following "processor" line to close it.
    finish();
    return out;
}

// Family 6, model 158, stepping 10 gives "x86 Family 6 Model 158 Stepping 10". Callers check
// hasIdentity first, as the numbers mean nothing without it.
std::u16string processorIdentifier(const ProcessorInfo& processor)
{
    return text::fromUtf8(text::format("x86 Family %u Model %u Stepping %u", processor.family,
                                       processor.model, processor.stepping));
}

std::unique_ptr<ViewProvider> makeProcessorView(std::function<std::string()> readCpuInfo)
{
    return std::make_unique<ProcessorView>(std::move(readCpuInfo));
}

} // namespace qz::registry

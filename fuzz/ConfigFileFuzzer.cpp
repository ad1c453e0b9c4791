// "config.plist" as any file may hold it: it is loaded, saved and loaded again.
// A save must write a file that reads back with every setting once and as it
// was in memory, and that gives the same settings when loaded again. Its texts
// rewritten as CDATA, an XML file reads in libplist as it did as it stands.
#include "core/GlobalSettings.h"
#include "fuzz/FuzzEnvironment.h"
#include "platform/EntityTexts.h"
#include "platform/PropertyList.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <plist/plist.h>
#include <sstream>

namespace {

const char* const kKeys[] = {"StreamWidth", "StreamHeight", "HeadlessStreamWidth", "HeadlessStreamHeight",
    "StreamFps", "SyncCameraTimeOnRecord", "PreviewFps", "Transition", "TransitionLength", "OptimizationMode",
    "SourceResolution", "LogLevel"};

using Values = std::array<int32_t, std::size(kKeys)>;

Values InMemory()
{
    return {GlobalSettings::GetStreamWidth(), GlobalSettings::GetStreamHeight(),
        GlobalSettings::GetHeadlessStreamWidth(), GlobalSettings::GetHeadlessStreamHeight(),
        GlobalSettings::GetStreamFps(), GlobalSettings::GetSyncCameraTimeOnRecord() ? 1 : 0,
        GlobalSettings::GetPreviewFps(), GlobalSettings::GetTransition(),
        GlobalSettings::GetTransitionLength(), GlobalSettings::GetOptimizationMode(),
        GlobalSettings::GetSourceResolution(), GlobalSettings::GetLogLevel()};
}

std::string ConfigPath()
{
    return qvxfuzz::Environment().dataHome + "/QVXService/config.plist";
}

std::string ReadConfig()
{
    std::ifstream file(ConfigPath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The times `key` is a key of the top dictionary of `text` (a nested one,
// such as the app-name map, may hold any key).
size_t TopLevelCount(const std::string& text, const std::string& key)
{
    const std::string wanted = "<key>" + key + "</key>";
    size_t n = 0;
    int depth = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 6, "<dict>") == 0)
            ++depth;
        else if (text.compare(at, 7, "</dict>") == 0)
            --depth;
        else if (depth == 1 && text.compare(at, wanted.size(), wanted) == 0)
            ++n;
    }
    return n;
}

// libplist's XML of the tree it reads from `bytes`; empty when it reads none.
std::string LibplistXml(const std::string& bytes)
{
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    const std::unique_ptr<void, decltype(&plist_free)> node(raw, &plist_free);
    if (node == nullptr)
        return "";
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    const std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, &plist_to_xml_free);
    return owned != nullptr ? std::string(owned.get(), length) : "";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    std::filesystem::create_directories(qvxfuzz::Environment().dataHome + "/QVXService");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string original(reinterpret_cast<const char*>(data), size);
    // A binary list is read as it stands, and a NUL ends libplist's copy of a text.
    if (!original.starts_with("bplist") && original.find('\0') == std::string::npos)
        qvxfuzz::Check(LibplistXml(EntityTextsAsCdata(original)) == LibplistXml(original));
    {
        std::ofstream file(ConfigPath(), std::ios::binary | std::ios::trunc);
        file.write(original.data(), std::streamsize(original.size()));
    }
    GlobalSettings::Load();
    const Values loaded = InMemory();
    if (!GlobalSettings::Save()) {
        // Not a dictionary: the file is left as it was.
        qvxfuzz::Check(ReadConfig() == original);
        return 0;
    }
    const std::string saved = ReadConfig();
    PropertyList list;
    qvxfuzz::Check(list.Parse(saved) && list.IsDictionary());
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        qvxfuzz::Check(TopLevelCount(saved, kKeys[i]) == 1);
        qvxfuzz::Check(list.GetInteger(kKeys[i]) == loaded[i]);
    }
    GlobalSettings::Load();
    qvxfuzz::Check(InMemory() == loaded);
    return 0;
}

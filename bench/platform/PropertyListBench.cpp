// Reading property lists whose texts hold many entity references, as the
// service's own writer escapes every '&', '<' and '>'. bare_libplist reads the
// bytes with libplist as they stand (its time grows with the square of the
// references in a text); parse reads them through PropertyList::Parse. The
// goal: parse grows linearly, a 1 MB saved config.plist loads within 100 ms.
#include "platform/PropertyList.h"

#include <benchmark/benchmark.h>

#include <plist/plist.h>
#include <string>

namespace {

std::string Plist(const std::string& root)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root + "</plist>\n";
}

std::string Repeated(const std::string& part, int64_t times)
{
    std::string text;
    text.reserve(part.size() * static_cast<size_t>(times));
    for (int64_t i = 0; i < times; ++i)
        text += part;
    return text;
}

// One string of `references` "&amp;".
std::string EscapedString(int64_t references)
{
    return Plist("<string>" + Repeated("&amp;", references) + "</string>");
}

// A config.plist holding 200 KB of '&' in CDATA, as saved: then 1 MB of "&amp;".
std::string SavedConfig()
{
    PropertyList list;
    list.Parse(Plist("<dict><key>StreamFps</key><string>30</string><key>Note</key><string><![CDATA["
        + std::string(200 * 1024, '&') + "]]></string></dict>"));
    return list.ToXml();
}

void BareLibplist(benchmark::State& state, const std::string& bytes)
{
    for (auto _ : state) {
        plist_t node = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
        benchmark::DoNotOptimize(node);
        plist_free(node);
    }
}

void Parse(benchmark::State& state, const std::string& bytes)
{
    for (auto _ : state) {
        PropertyList list;
        benchmark::DoNotOptimize(list.Parse(bytes));
    }
}

void BareLibplistReferences(benchmark::State& state)
{
    BareLibplist(state, EscapedString(state.range(0)));
}

void ParseReferences(benchmark::State& state)
{
    Parse(state, EscapedString(state.range(0)));
}

void BareLibplistSavedConfig(benchmark::State& state)
{
    BareLibplist(state, SavedConfig());
}

void ParseSavedConfig(benchmark::State& state)
{
    Parse(state, SavedConfig());
}

} // namespace

BENCHMARK(BareLibplistReferences)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ParseReferences)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareLibplistSavedConfig)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseSavedConfig)->Unit(benchmark::kMillisecond);

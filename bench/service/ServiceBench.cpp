// The whole service as a user runs it: the real QVXService program, in a data
// folder and port namespace of its own, with four scenes at 1920 x 1080 and 30
// frames a second, each watched by a host and fed a 1920 x 1080 RGBA picture
// stream through its input stream's port ("watermark": under a whole-frame
// half-transparent watermark stream that is fed once). Every channel is read
// as a plug-in reads it. Prints the service's CPU (from /proc) while the
// streams are fed and while nothing is fed (and, fed, how much of it the
// compose threads with the render workers and the port threads take, told
// apart by what each thread waits in), frames per second per channel,
// send -> visible and send -> reply latency, beside one render of the same
// scene by the compositor (from the caches, and from memory) and the same
// work by pixman, each on one thread.
//
//   qvx_service_bench [--seconds=N] [--warmup=N] [--variants=plain,watermark,watermark2,receive]
//                     [--service-cpus=LIST] [--bench-cpus=LIST] [--before=PROGRAM]
//
// "watermark2" feeds the pictures twice a second; "receive" feeds four streams
// that are in no scene (what receiving alone costs). LIST is a CPU list such as
// 0-3 or 0,2,4: the service (and its threads) or this program are pinned to it.
// With --before, each variant runs first with PROGRAM (an earlier build of the
// service) and then with this build, so that both stand side by side in one run.
#include "bench/imaging/BenchScenes.h"
#include "bench/imaging/PixmanPeers.h"

#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "protobuf/QVXServiceAPI.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIInputStream;
using qvxbench::Size;
using Clock = std::chrono::steady_clock;

namespace {

// Picture size, scene crop and saved stream size share this one value, so the pixels fed, the
// placement and the in-process renders describe the same work.
constexpr Size kFrame{1920, 1080};
constexpr int32_t kSceneCount = 4;
constexpr int32_t kFirstScene = 1;
// Keeps watermark stream ids clear of picture stream ids: scenes 1 to 4 use streams 1 to 4 for
// their pictures and 11 to 14 for their watermarks. More than ten scenes would make the two ranges
// meet.
constexpr int32_t kWatermarkStreamOffset = 10;
// Hosts are numbered from here by scene index, 7001 to 7004. The number names the host's app port
// and identifies it in stream requests.
constexpr int32_t kFirstHostPid = 7001;
constexpr uint8_t kWatermarkAlpha = 128;
// Three int32 values come before the pixels in a raw frame message. FrameMessage() writes them,
// and SendOne() skips them to stamp the first pixel rather than the header.
constexpr size_t kMessageHeader = 12;

// Defaults hold when an option is not given. An empty CPU list leaves the affinity as it is, and
// an empty `before` means that just this build is measured.
struct Options {
    int seconds = 20;
    int warmup = 3;
    std::vector<std::string> variants{"plain", "watermark"};
    std::string serviceCpus;
    std::string benchCpus;
    std::string before;
};

// feedFps sets how often new pictures are sent, not how often a scene composes: the streams are
// still set to 30 frames a second when the feed runs at 2.
struct Variant {
    std::string name;
    bool watermark = false;
    int32_t feedFps = 30;
    // False: the streams are fed but in no scene, so that what receiving
    // costs stands apart from what composing costs.
    bool composed = true;
};

// Serves twice: ParseOptions() uses the empty result to reject an unknown name, which is what lets
// main() dereference the result later without a check. A new variant needs an entry here and in
// the usage text.
std::optional<Variant> VariantNamed(const std::string& name)
{
    if (name == "plain")
        return Variant{name, false, 30};
    if (name == "watermark")
        return Variant{name, true, 30};
    if (name == "watermark2")
        return Variant{name, true, 2};
    if (name == "receive")
        return Variant{name, false, 30, false};
    return std::nullopt;
}

// Empty parts are dropped, so "a,,b" gives two parts and an empty text gives none.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// Returns false for an unknown option or variant name, and main() then prints the usage. When an
// option is repeated, the last one holds.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Matches "name=" with the equals sign included, so "--seconds" without a value is not
        // accepted, and returns what follows, which may be empty.
        const auto value = [&arg](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            return arg.starts_with(prefix) ? std::optional(arg.substr(prefix.size())) : std::nullopt;
        };
        // atoi gives 0 for text that is not a number, and the lower bound of 1 then applies.
        // Measure() divides by the elapsed time, so a phase must last a while. Warm-up may be 0.
        if (const auto v = value("--seconds"))
            options.seconds = std::max(std::atoi(v->c_str()), 1);
        else if (const auto w = value("--warmup"))
            options.warmup = std::max(std::atoi(w->c_str()), 0);
        else if (const auto list = value("--variants"))
            options.variants = Split(*list, ',');
        else if (const auto cpus = value("--service-cpus"))
            options.serviceCpus = *cpus;
        else if (const auto own = value("--bench-cpus"))
            options.benchCpus = *own;
        else if (const auto program = value("--before"))
            options.before = *program;
        else
            return false;
    }
    return std::all_of(options.variants.begin(), options.variants.end(),
        [](const std::string& name) { return VariantNamed(name).has_value(); });
}

// "0-3,6" as a CPU set; nothing for an empty or malformed list.
std::optional<cpu_set_t> CpuSet(const std::string& list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::string& range : Split(list, ',')) {
        const size_t dash = range.find('-');
        // Without a dash, `dash` is npos and substr takes the whole part, so "6" is the range 6 to
        // 6. "0-3,6" sets CPUs 0, 1, 2, 3 and 6.
        const int first = std::atoi(range.substr(0, dash).c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.substr(dash + 1).c_str());
        // CPU_SET must stay inside the fixed-size set, so a range that is reversed or reaches
        // CPU_SETSIZE rejects the whole list instead of being clipped.
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return std::nullopt;
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0)
        return std::nullopt;
    return set;
}

// Pid 0 means the calling thread. Threads and child processes started afterwards inherit its CPUs,
// while threads that already run keep theirs, so call this before starting what is to be pinned. A
// list that gives no set changes nothing.
void PinThisProcess(const std::string& list)
{
    if (const auto set = CpuSet(list))
        sched_setaffinity(0, sizeof(*set), &*set);
}

// --- Stamps: the number of a fed frame in the first 80 pixels of its top row.

constexpr int kStampBits = 40; // 32 of the number, 8 to check it

// Puts the number in bits 0 to 31 and a check byte, taken from a multiplicative hash of it, in
// bits 32 to 39. For number 1 the product is 0x9E3779B1, its top byte 0x9E is the check, and the
// word is 0x9E00000001. The cast to 64 bits keeps the product from wrapping.
uint64_t StampWord(uint32_t number)
{
    const uint64_t check = (static_cast<uint64_t>(number) * 2654435761u >> 24) & 0xFF;
    return number | (check << 32);
}

// Bit b is pixels 2b and 2b + 1, bright then dark for a one: a watermark blended
// over both alike keeps the brighter one brighter.
void Stamp(uint8_t* pixels, uint32_t number)
{
    const uint64_t word = StampWord(number);
    for (int b = 0; b < kStampBits; ++b) {
        const bool one = (word >> b & 1) != 0;
        // Two RGBA pixels take 8 bytes, so bit 5 starts at byte 40, which is pixel 10. The 40 bits
        // fill 320 bytes, and the row must be at least 80 pixels wide.
        uint8_t* pair = pixels + static_cast<size_t>(b) * 8;
        std::memset(pair, one ? 255 : 0, 3);
        std::memset(pair + 4, one ? 0 : 255, 3);
        // The stamp stays opaque, so composing does not mix what lies below into it. Under the
        // watermark at alpha 128 about half of the 255 contrast is left, still enough to tell
        // bright from dark.
        pair[3] = 255;
        pair[7] = 255;
    }
}

// Undoes Stamp() by comparing the two pixels of a pair with each other, not with a fixed level, so
// blending may shift both. The check byte then rejects rows that hold no intact stamp.
std::optional<uint32_t> ReadStamp(const uint8_t* pixels)
{
    uint64_t word = 0;
    for (int b = 0; b < kStampBits; ++b) {
        const uint8_t* pair = pixels + static_cast<size_t>(b) * 8;
        // Summing the three colour bytes makes the result independent of their order.
        const int first = pair[0] + pair[1] + pair[2];
        const int second = pair[4] + pair[5] + pair[6];
        // Equal pixels read as a zero bit. A flat row therefore decodes as number 0, which passes
        // the check; that number belongs to the frame sent during set-up, which is not counted, so
        // it adds no latency sample.
        if (first > second)
            word |= uint64_t{1} << b;
    }
    const auto number = static_cast<uint32_t>(word & 0xFFFFFFFF);
    if (word != StampWord(number))
        return std::nullopt;
    return number;
}

// --- The service and its set-up, through the command port as the settings application does.

bool Send(const APICommand& command)
{
    qvxapi::APIResponse response;
    return SendPeerCommand(PortName(PortKind::kCommand), command, &response);
}

// A raw frame message of `picture`'s pixels.
std::vector<uint8_t> FrameMessage(KETA::SimpleImageBuffer& buffer)
{
    const KETA::ImageFormat format = *buffer.GetFormat();
    std::vector<uint8_t> message(kMessageHeader + static_cast<size_t>(format.ByteCount()));
    // Written in the machine's own byte order, directly ahead of the pixels: width, height and the
    // constant 4.
    const int32_t header[3] = {format.width, format.height, 4};
    std::memcpy(message.data(), header, sizeof(header));
    const uint8_t* data = buffer.LockRead(format);
    std::memcpy(message.data() + kMessageHeader, data, static_cast<size_t>(format.ByteCount()));
    // Ends the read lock taken above; `data` must not be used after this, which is why the pixels
    // are copied into the message first.
    buffer.Unlock(data);
    return message;
}

APICommand StreamCommand(APICommand::CommandType type, int32_t id)
{
    APICommand command;
    command.set_command_type(type);
    command.add_input_streams()->set_id(id);
    return command;
}

APICommand SceneCommand(APICommand::CommandType type, int32_t sceneId)
{
    APICommand command;
    command.set_command_type(type);
    command.add_scenes()->set_id(sceneId);
    return command;
}

// Names the host by pid in the first stream request. A caller may add to the command before
// sending it, as WatchedByAHost() does with the scene.
APICommand HostCommand(APICommand::CommandType type, int32_t pid)
{
    APICommand command;
    command.set_command_type(type);
    command.add_stream_requests()->set_host_pid(pid);
    command.mutable_stream_requests(0)->set_host_description("qvx_service_bench");
    return command;
}

// Stream `streamId` over the whole output of scene `sceneId` at `zOrder`.
bool PlaceWholeFrame(int32_t sceneId, int32_t streamId, int32_t zOrder)
{
    APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, sceneId);
    add.add_input_streams()->set_id(streamId);
    qvxapi::APIFrameModifier& placed = *add.mutable_input_streams(0)->mutable_frame_modifier();
    placed.set_z_order(zOrder);
    // The layout is given in fractions of the scene's output, the crop in pixels of the source.
    // Together they put the whole 1920 x 1080 picture over the whole output.
    placed.mutable_layout()->set_x0(0.0);
    placed.mutable_layout()->set_y0(0.0);
    placed.mutable_layout()->set_x1(1.0);
    placed.mutable_layout()->set_y1(1.0);
    placed.mutable_crop()->set_width(kFrame.width);
    placed.mutable_crop()->set_height(kFrame.height);
    return Send(add);
}

// Where the service's CPU goes, told by what each thread mostly waits in when
// it is caught waiting: a compose thread sleeps out its pace, a render worker
// waits for work on a futex, a port thread waits in epoll for its connections.
class ThreadSampler {
public:
    // CPU seconds used between construction and Stop(), by group. Threads that ended before Stop()
    // are no longer listed, so the three can add up to less than the process's own figure.
    struct Split {
        double composing = 0.0; // compose threads and render workers, CPU seconds
        double ports = 0.0;
        double other = 0.0;
    };

    explicit ThreadSampler(pid_t servicePid)
        : pid(servicePid)
    {
        // The starting CPU must be noted before sampling begins. A thread that appears later has
        // no entry, and Stop() then reads its start as 0, which counts all the CPU it has used.
        for (const std::string& tid : Threads())
            startCpu[tid] = qvxtest::CpuSecondsOf(TaskPath(tid) + "/stat");
        thread = std::thread([this] {
            while (sampling) {
                for (const std::string& tid : Threads())
                    Note(tid);
                // At most about 100 looks a second at each thread, so a 20 second phase gives up
                // to 2000. The thread list is read again each round to pick up new threads.
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ThreadSampler(const ThreadSampler&) = delete;
    ThreadSampler& operator=(const ThreadSampler&) = delete;
    ~ThreadSampler() { Stop(); }

    // Joins the sampler first, then sorts each thread's CPU by what it was seen waiting in. It may
    // be called more than once: the destructor calls it again after Measure() has taken the
    // result, and the join is then skipped.
    Split Stop()
    {
        sampling = false;
        if (thread.joinable())
            thread.join();
        Split split;
        for (const std::string& tid : Threads()) {
            const double cpu = qvxtest::CpuSecondsOf(TaskPath(tid) + "/stat") - startCpu[tid];
            // Read without the mutex, since the thread that writes `waits` has been joined. A
            // thread that was never caught waiting gets a fresh entry of zeros and ends up in
            // `other`.
            const auto& seen = waits[tid];
            const int sleeps = seen[kSleep], futexes = seen[kFutex], ports = seen[kPort];
            // Port waits must outnumber sleeps and futex waits together. With 60 port waits and 40
            // futex waits a thread counts as a port thread; at 50 and 50 it counts as composing.
            // Waits of the kind kOther have no vote, so 5 sleeps beside 90 of those still mean
            // composing.
            if (ports > sleeps + futexes)
                split.ports += cpu;
            else if (sleeps + futexes > 0)
                split.composing += cpu;
            else
                split.other += cpu;
        }
        return split;
    }

private:
    // The values index the arrays in `waits`, whose size of 4 must grow with this list.
    enum Wait { kSleep, kFutex, kPort, kOther };

    std::string TaskPath(const std::string& tid) const
    {
        return "/proc/" + std::to_string(pid) + "/task/" + tid;
    }

    // With the error code, a process that has gone gives an empty list instead of an exception
    // when the folder is opened.
    std::vector<std::string> Threads() const
    {
        std::vector<std::string> tids;
        std::error_code error;
        for (const auto& entry :
            std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
            tids.push_back(entry.path().filename().string());
        return tids;
    }

    // The system call a thread waits in (x86-64 numbers), as its "syscall" file names it.
    void Note(const std::string& tid)
    {
        std::ifstream file(TaskPath(tid) + "/syscall");
        std::string first;
        // A thread on a CPU shows "running" and waits in nothing, so it is not counted. A file
        // that cannot be read, as when the thread has just ended, is passed over in the same way.
        if (!(file >> first) || first == "running")
            return;
        const int call = std::atoi(first.c_str());
        // 35 and 230 are nanosleep and clock_nanosleep, and 202 is futex. The port group holds the
        // poll and epoll calls, accept and accept4, recvfrom and read. Other architectures number
        // these calls differently, so the table holds for x86-64 alone.
        const Wait wait = call == 35 || call == 230 ? kSleep
            : call == 202                           ? kFutex
            : call == 7 || call == 232 || call == 281 || call == 441 || call == 271 || call == 43
                || call == 288 || call == 45 || call == 0
            ? kPort
            : kOther;
        std::scoped_lock lock(mutex);
        ++waits[tid][wait];
    }

    const pid_t pid;
    std::map<std::string, double> startCpu;
    std::mutex mutex;
    std::map<std::string, std::array<int, 4>> waits;
    // Declared ahead of `thread` and set before the constructor starts it; otherwise the sampling
    // loop could find it unset.
    std::atomic<bool> sampling{true};
    std::thread thread;
};

// The service this program started: its child whose name is the program's.
pid_t ServicePid()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        // The name stands in parentheses and may itself hold spaces or parentheses, so its end is
        // the last ")". From "4321 (QVXService) S 4300 ..." the text after ") " yields state S and
        // parent 4300.
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && text.substr(open + 1, close - open - 1) == "QVXService")
            return static_cast<pid_t>(std::atoi(name.c_str()));
    }
    return -1;
}

// Takes its own copy because it sorts. The index is the fraction of the count, rounded down and
// held to the last element: for 50 values, 0.5 picks index 25 and 0.99 gives 49.5, so index 49,
// the largest. No values give 0.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(
        values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// --- One scene's feed and its reader.

// When each stamped frame of one stream was sent, and whether it counts.
class SendLog {
public:
    void Sent(uint32_t number, Clock::time_point at, bool counted)
    {
        std::scoped_lock lock(mutex);
        // The frame number is the index. Slots opened by the resize but not yet written have
        // `counted` false, so CountedSend() finds nothing in them.
        if (sent.size() <= number)
            sent.resize(number + 1);
        sent[number] = {at, counted};
    }
    // Gives nothing for a number that was not sent or was sent outside the counted phase, so
    // set-up and warm-up frames that show late add no latency sample. The feeding thread writes
    // while the watching thread asks, hence the lock.
    std::optional<Clock::time_point> CountedSend(uint32_t number)
    {
        std::scoped_lock lock(mutex);
        if (number >= sent.size() || !sent[number].second)
            return std::nullopt;
        return sent[number].first;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, bool>> sent;
};

// Samples that both threads of a scene add to while a phase is measured.
struct Samples {
    std::mutex mutex;
    std::vector<double> visibleMs;
    std::vector<double> replyMs;

    // The member pointer picks which list to extend; both share one mutex. One Samples object
    // serves all scenes of a run, so the percentiles are taken over the four streams together.
    void Add(std::vector<double> Samples::*list, double ms)
    {
        std::scoped_lock lock(mutex);
        (this->*list).push_back(ms);
    }
    // Hands out a copy, so the caller can sort it while no lock is held.
    std::vector<double> Copy(std::vector<double> Samples::*list)
    {
        std::scoped_lock lock(mutex);
        return this->*list;
    }
};

// Sends one stream's pictures at a steady pace, each stamped with the next number and logged with
// its send time. It owns its copy of the message because SendOne() rewrites the stamp in place.
// SendOne() is not guarded against two callers: set-up uses it before StartFeeding(), and from
// then on it belongs to the feeding thread.
class SceneFeed {
public:
    SceneFeed(int32_t sceneId, std::vector<uint8_t> message, int32_t fps, Samples& measured)
        : scene(sceneId)
        , frame(std::move(message))
        , period(std::chrono::microseconds(1000000 / std::max(fps, 1)))
        , samples(measured)
    {}

    // One frame through the port; false when the port does not answer "success".
    bool SendOne(bool counted)
    {
        Stamp(frame.data() + kMessageHeader, next);
        std::optional<std::vector<uint8_t>> reply;
        const Clock::time_point start = Clock::now();
        // Logged before the request goes out, because the picture may show in the channel before
        // the reply is back, and the watching thread must find the entry by then.
        log.Sent(next, start, counted);
        ++next;
        const PortStatus status = PortTransport::Request(
            PortName(PortKind::kInputStream, std::to_string(scene)), 0, frame.data(), frame.size(), &reply);
        if (counted)
            samples.Add(&Samples::replyMs, MsBetween(start, Clock::now()));
        // The expected reply is 8 bytes, the seven letters and the terminating zero, so a bare
        // "success" without it does not match.
        return status == PortStatus::Ok && reply && reply->size() == 8
            && std::memcmp(reply->data(), "success", 8) == 0;
    }

    void StartFeeding()
    {
        // Set before the thread starts, or its loop could end at once.
        feeding = true;
        thread = std::thread([this] {
            Clock::time_point due = Clock::now();
            while (feeding) {
                SendOne(counting);
                // Counts on from the previous due time, not from now, so the time a request takes
                // does not stretch the period. If a send due at 0 ms with a 33 ms period takes 50
                // ms, the next is due at 50, goes out at once, and the one after is due at 83.
                due += period;
                const Clock::time_point now = Clock::now();
                if (due < now)
                    due = now; // behind: the next one at once, no burst
                std::this_thread::sleep_until(due);
            }
        });
    }

    // The flag is looked at after the sleep, so this can take a whole period, half a second at 2 a
    // second, plus a request. A second call does nothing, which End() relies on. It must come
    // before the feed is destroyed, since destroying a joinable std::thread terminates the
    // program.
    void StopFeeding()
    {
        feeding = false;
        if (thread.joinable())
            thread.join();
    }

    void SetCounting(bool value) { counting = value; }
    SendLog& Log() { return log; }

private:
    const int32_t scene;
    std::vector<uint8_t> frame;
    const Clock::duration period;
    Samples& samples;
    SendLog log;
    uint32_t next = 0;
    std::atomic<bool> feeding{false};
    std::atomic<bool> counting{false};
    std::thread thread;
};

// Reads a scene's channel as a plug-in does, every millisecond, and notes when
// each stamped frame first shows.
class ChannelWatch {
public:
    // The thread starts in the constructor body, when all members it uses are set. It keeps
    // references to the feed's log and to the samples, so both must outlive this object.
    ChannelWatch(int32_t sceneId, SendLog& sent, Samples& measured)
        : scene(sceneId)
        , sends(sent)
        , samples(measured)
    {
        thread = std::thread([this] { Watch(); });
    }
    ChannelWatch(const ChannelWatch&) = delete;
    ChannelWatch& operator=(const ChannelWatch&) = delete;
    ~ChannelWatch()
    {
        watching = false;
        thread.join();
    }

    // Updated by the watching thread at each successful read. Measure() takes the difference
    // between two values as the number of frames published in between.
    int32_t LatestIndex() const { return latest; }
    bool Opened() const { return opened; }

private:
    void Watch()
    {
        FrameChannelReader reader;
        std::vector<uint8_t> pixels;
        std::optional<uint32_t> lastShown;
        while (watching) {
            if (!opened) {
                // Retried every millisecond until the channel can be opened; SetUp() waits for
                // that through Opened().
                opened = reader.Open(scene);
            } else if (reader.Read(&pixels, true)) {
                // Taken right after the read, so decoding the stamp is not part of the latency.
                const Clock::time_point now = Clock::now();
                latest = reader.LastIndex();
                const std::optional<uint32_t> number = ReadStamp(pixels.data());
                // A picture stays in the channel until a newer one is composed, so the same number
                // comes back: fed twice a second, it spans about 15 frames at 30 a second. Only
                // its first showing is a sample. A lower number is passed over too.
                if (number && (!lastShown || *number > *lastShown)) {
                    lastShown = number;
                    if (const auto sent = sends.CountedSend(*number))
                        samples.Add(&Samples::visibleMs, MsBetween(*sent, now));
                }
                // After a frame, looks again at once; the sleep below is for when there was
                // nothing to read or the channel was not open.
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const int32_t scene;
    SendLog& sends;
    Samples& samples;
    std::atomic<bool> watching{true};
    std::atomic<bool> opened{false};
    std::atomic<int32_t> latest{0};
    std::thread thread;
};

// --- One variant: a fresh service, set up, fed, then left alone.

struct PhaseFigures {
    double cores = 0.0;
    double cpuMsPerFrame = 0.0;
    // Of the cores: the compose threads with the render workers, and the port threads.
    double composingCores = 0.0;
    double portCores = 0.0;
    double composingMsPerFrame = 0.0;
    double minFps = 0.0;
    double maxFps = 0.0;
};

struct VariantFigures {
    bool ok = false;
    std::string error;
    PhaseFigures fed;
    PhaseFigures idle;
    double visibleP50 = 0.0;
    double visibleP99 = 0.0;
    double replyP50 = 0.0;
    size_t visibleCount = 0;
};

// One column of the table: a variant run with one build of the service.
struct Column {
    Variant variant;
    std::string build; // "" for this build
};

// Holds one run from a clean data folder to the service's exit. Member order matters on
// destruction: `watches` comes after `feeds` and `samples`, so the reading threads end before what
// they refer to goes.
class VariantRun {
public:
    VariantRun(const Column& column, const Options& o)
        : variant(column.variant)
        , program(column.build)
        , options(o)
    {}

    VariantFigures Run()
    {
        ResetDataFolder();
        {
            // The service's threads keep the CPUs it was started on.
            cpu_set_t own;
            // Saved so that pinning for the service does not stay on this program. Without
            // --service-cpus nothing changes in between, and the service inherits this program's
            // own CPUs, those of --bench-cpus included.
            sched_getaffinity(0, sizeof(own), &own);
            PinThisProcess(options.serviceCpus);
            service = std::make_unique<qvxtest::ServiceProcess>(std::string(), program);
            sched_setaffinity(0, sizeof(own), &own);
        }
        VariantFigures figures;
        // The pid is looked up only once the service answers, and must be known before Measure()
        // reads its CPU.
        if (!service->WaitUntilServing() || (pid = ServicePid()) <= 0) {
            figures.error = "the service did not start";
            return figures;
        }
        if (const std::string error = SetUp(); !error.empty()) {
            figures.error = error;
            End();
            return figures;
        }
        // The feeds run through the warm-up uncounted. Counting is switched on just before the
        // measured phase and off right after it, so the latencies and the CPU figures cover the
        // same stretch of time.
        for (auto& feed : feeds)
            feed->StartFeeding();
        std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
        for (auto& feed : feeds)
            feed->SetCounting(true);
        figures.fed = Measure();
        for (auto& feed : feeds) {
            feed->SetCounting(false);
            feed->StopFeeding();
        }
        // Gives the last pictures time to pass through before the idle phase begins. The watches
        // keep reading, so a counted picture that shows during this pause still becomes a sample.
        std::this_thread::sleep_for(2s);
        figures.idle = Measure();
        const std::vector<double> visible = samples.Copy(&Samples::visibleMs);
        figures.visibleP50 = Percentile(visible, 0.5);
        figures.visibleP99 = Percentile(visible, 0.99);
        figures.replyP50 = Percentile(samples.Copy(&Samples::replyMs), 0.5);
        figures.visibleCount = visible.size();
        figures.ok = true;
        End();
        return figures;
    }

private:
    // Must run before the service is started. The error code is ignored because on a first run
    // there is nothing to remove.
    static void ResetDataFolder()
    {
        // A fresh service each time: nothing saved by the last one, only the settings.
        const std::filesystem::path folder = std::filesystem::path(qvxtest::DataHome()) / "QVXService";
        std::error_code ignored;
        for (const char* saved : {"Scene", "InputStream", "log.txt"})
            std::filesystem::remove_all(folder / saved, ignored);
        GlobalSettings::SetStreamFps(30, false);
        GlobalSettings::SetStreamSize(kFrame.width, kFrame.height, true);
    }

    // Builds up each scene in the order the steps depend on, and returns an empty string on
    // success or the text for the table on the first failure. Run() calls End() in that case, so a
    // half-built set-up is still torn down.
    std::string SetUp()
    {
        APICommand leave;
        leave.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
        if (!Send(leave))
            return "headless mode did not end";
        const auto picture = qvxbench::MakeNaturalImage(kFrame, false);
        const auto watermark = qvxbench::MakeNaturalImage(kFrame, true, kWatermarkAlpha);
        const std::vector<uint8_t> pictureMessage = FrameMessage(*picture);
        const std::vector<uint8_t> watermarkMessage = FrameMessage(*watermark);
        for (int32_t i = 0; i < kSceneCount; ++i) {
            const int32_t scene = kFirstScene + i;
            if (!Send(StreamCommand(APICommand::INPUT_STREAM_CREATE, scene))
                || !Send(StreamCommand(APICommand::INPUT_STREAM_START_STREAM, scene))
                || !WaitUntilServed(PortName(PortKind::kInputStream, std::to_string(scene)), 10s))
                return "input stream " + std::to_string(scene) + " did not start";
            feeds.push_back(std::make_unique<SceneFeed>(scene, pictureMessage, variant.feedFps, samples));
            // A source is placed once it has a frame.
            if (!feeds.back()->SendOne(false))
                return "input stream " + std::to_string(scene) + " refused a frame";
            // "receive" stops here: no scene, no host and no watch. Its frame counts and latencies
            // are therefore 0, and the wait for channels below ends at once.
            if (!variant.composed)
                continue;
            if (!Send(SceneCommand(APICommand::SCENE_CREATE, scene)) || !PlaceWholeFrame(scene, scene, 0))
                return "scene " + std::to_string(scene) + " was not made";
            if (variant.watermark) {
                APICommand create
                    = StreamCommand(APICommand::INPUT_STREAM_CREATE, kWatermarkStreamOffset + scene);
                create.mutable_input_streams(0)->set_type(APIInputStream::WATERMARK);
                // The watermark picture travels inside the create command. No SceneFeed is made
                // for it, so it is sent this one time.
                create.mutable_input_streams(0)->set_frame_buffer(
                    watermarkMessage.data(), watermarkMessage.size());
                if (!Send(create) || !PlaceWholeFrame(scene, kWatermarkStreamOffset + scene, 1))
                    return "the watermark of scene " + std::to_string(scene) + " was not placed";
            }
            if (!Send(SceneCommand(APICommand::SCENE_START_STREAM, scene)) || !WatchedByAHost(scene, i))
                return "scene " + std::to_string(scene) + " did not start";
            watches.push_back(std::make_unique<ChannelWatch>(scene, feeds.back()->Log(), samples));
        }
        // One deadline for all channels together, not 10 seconds each.
        const auto deadline = Clock::now() + 10s;
        while (!std::all_of(watches.begin(), watches.end(), [](const auto& w) { return w->Opened(); })) {
            if (Clock::now() > deadline)
                return "a channel did not open";
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // Plays the part of a host application: first its port answers, then the request is created,
    // given its scene and started. The first step to fail skips the rest. The peer stays in
    // `hosts` so that its port lives until End().
    bool WatchedByAHost(int32_t scene, int32_t index)
    {
        const int32_t hostPid = kFirstHostPid + index;
        hosts.push_back(std::make_unique<TestPeer>(PortName(PortKind::kApp, std::to_string(hostPid))));
        APICommand setScene = HostCommand(APICommand::STREAM_REQUEST_SET_SCENE, hostPid);
        setScene.add_scenes()->set_id(scene);
        return hosts.back()->WaitUntilServing(5s)
            && Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, hostPid)) && Send(setScene)
            && Send(HostCommand(APICommand::STREAM_REQUEST_START_STREAM, hostPid));
    }

    // Takes the CPU time and the channel indices at both ends of a phase and divides the
    // differences. Over 20 seconds, 30 CPU seconds make 1.5 cores; with four channels at 30 a
    // second that is 2400 frames, so 12.5 ms a frame.
    PhaseFigures Measure()
    {
        std::vector<int32_t> first;
        for (const auto& watch : watches)
            first.push_back(watch->LatestIndex());
        const double cpuStart = qvxtest::ProcessCpuSeconds(pid);
        const Clock::time_point start = Clock::now();
        ThreadSampler threads(pid);
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
        // Stopped before the closing CPU reading, so the split lies within the span the process
        // total covers.
        const ThreadSampler::Split split = threads.Stop();
        const double cpu = qvxtest::ProcessCpuSeconds(pid) - cpuStart;
        const double wall = MsBetween(start, Clock::now()) / 1000.0;
        PhaseFigures phase;
        phase.cores = cpu / wall;
        phase.composingCores = split.composing / wall;
        phase.portCores = split.ports / wall;
        double frames = 0.0;
        // Starts above any real rate so that the first channel replaces it; without channels it
        // must be 0, as nothing would lower it.
        phase.minFps = watches.empty() ? 0.0 : 1e9;
        for (size_t i = 0; i < watches.size(); ++i) {
            const double published = watches[i]->LatestIndex() - first[i];
            frames += published;
            phase.minFps = std::min(phase.minFps, published / wall);
            phase.maxFps = std::max(phase.maxFps, published / wall);
        }
        phase.cpuMsPerFrame = frames > 0 ? cpu * 1000.0 / frames : 0.0;
        phase.composingMsPerFrame = frames > 0 ? split.composing * 1000.0 / frames : 0.0;
        return phase;
    }

    // The order matters: the feeds stop sending, the watches join their reading threads, and only
    // then is the service asked to end. The hosts go after it has exited, so it does not lose them
    // while it still runs, and the shared memory is cleared last, when neither side uses it.
    void End()
    {
        for (auto& feed : feeds)
            feed->StopFeeding();
        watches.clear();
        service->Signal(SIGTERM);
        service->WaitForExit();
        hosts.clear();
        qvxtest::RemoveSharedMemoryLeftovers();
    }

    const Variant variant;
    const std::string program;
    const Options& options;
    std::unique_ptr<qvxtest::ServiceProcess> service;
    pid_t pid = -1;
    Samples samples;
    std::vector<std::unique_ptr<SceneFeed>> feeds;
    std::vector<std::unique_ptr<ChannelWatch>> watches;
    std::vector<std::unique_ptr<TestPeer>> hosts;
};

// --- The table.

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// One line of the table. `cells` needs one entry per column, in column order, for the line to
// match the header.
struct Row {
    std::string figure;
    std::vector<std::string> cells;
};

// `results` and the peers' cells must be in the order of `columns`, as main() builds them.
void PrintTable(const std::vector<Column>& columns, const std::vector<VariantFigures>& results,
    const std::vector<Row>& peers)
{
    std::string header = "| figure |";
    std::string rule = "|---|";
    for (const Column& c : columns) {
        header += " " + c.variant.name + " (fed " + std::to_string(c.variant.feedFps) + "/s)"
            + (c.build.empty() ? "" : ", before") + " |";
        rule += "---|";
    }
    std::cout << header << "\n" << rule << "\n";
    // The cells below are filled by position, so a figure added or moved here needs the same
    // change in the numbered lines of the loop.
    std::vector<Row> rows{{"CPU, streams fed, cores", {}},
        {"CPU, nothing fed (composing and publishing alone), cores", {}},
        {"CPU per published frame, fed / nothing fed, ms", {}},
        {"of that, fed: compose threads and render workers / port threads, cores", {}},
        {"CPU of the compose threads and render workers per published frame, fed, ms", {}},
        {"frames per second in each channel, fed (min-max)", {}},
        {"frames per second in each channel, nothing fed (min-max)", {}},
        {"send -> visible in the channel, p50 / p99, ms", {}},
        {"send -> the port's success reply, p50, ms", {}}, {"frames seen to arrive", {}}};
    for (const VariantFigures& r : results) {
        if (!r.ok) {
            // A failed run shows its error in the first line and a dash in the others, which keeps
            // the later columns in place.
            rows[0].cells.push_back(r.error);
            for (size_t i = 1; i < rows.size(); ++i)
                rows[i].cells.push_back("-");
            continue;
        }
        rows[0].cells.push_back(Fixed(r.fed.cores, 2));
        rows[1].cells.push_back(Fixed(r.idle.cores, 2));
        rows[2].cells.push_back(Fixed(r.fed.cpuMsPerFrame, 2) + " / " + Fixed(r.idle.cpuMsPerFrame, 2));
        rows[3].cells.push_back(Fixed(r.fed.composingCores, 2) + " / " + Fixed(r.fed.portCores, 2));
        rows[4].cells.push_back(Fixed(r.fed.composingMsPerFrame, 2));
        rows[5].cells.push_back(Fixed(r.fed.minFps, 1) + "-" + Fixed(r.fed.maxFps, 1));
        rows[6].cells.push_back(Fixed(r.idle.minFps, 1) + "-" + Fixed(r.idle.maxFps, 1));
        rows[7].cells.push_back(Fixed(r.visibleP50, 1) + " / " + Fixed(r.visibleP99, 1));
        rows[8].cells.push_back(Fixed(r.replyP50, 1));
        rows[9].cells.push_back(std::to_string(r.visibleCount));
    }
    rows.insert(rows.end(), peers.begin(), peers.end());
    for (const Row& row : rows) {
        std::cout << "| " << row.figure << " |";
        for (const std::string& cell : row.cells)
            std::cout << " " << cell << " |";
        std::cout << "\n";
    }
}

// Printed before and after the runs, since other work on the machine distorts the figures. The
// strings stay empty if the file cannot be read.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: qvx_service_bench [--seconds=N] [--warmup=N] "
                     "[--variants=plain,watermark,watermark2,receive]"
                     " [--service-cpus=LIST] [--bench-cpus=LIST] [--before=PROGRAM]\n";
        return 2;
    }
    // Set before any service starts, so that the child processes inherit it.
    setenv("QVX_SYSTEM_ROOT", QVX_BENCH_SYSTEM_ROOT, 1);
    std::vector<Column> columns;
    for (const std::string& name : options.variants) {
        // Puts the earlier build's column directly left of this build's for each variant.
        if (!options.before.empty())
            columns.push_back({*VariantNamed(name), options.before});
        columns.push_back({*VariantNamed(name), {}});
    }

    // The same work inside this process (this build's compositor), on one
    // thread, before anything else runs.
    std::vector<Row> peers{{"compositor bench of this build, same scene, one thread, CPU ms per frame", {}},
        {"the same with its source and output in memory, not in the caches, CPU ms per frame", {}},
        {"pixman, same work (SRC copy, then OVER of the watermark), one thread, CPU ms", {}}};
    {
        // Limits rendering to one worker for this block only.
        const qvxbench::WorkerScope one(1);
        for (const Column& c : columns) {
            const Variant& v = c.variant;
            if (!v.composed) {
                // Without a scene there is nothing to render, yet each peer line still needs its
                // cell for this column.
                for (Row& peer : peers)
                    peer.cells.push_back("-");
                continue;
            }
            const qvxbench::BenchScene scene
                = v.watermark ? qvxbench::Watermark(kWatermarkAlpha) : qvxbench::FullScreen();
            peers[0].cells.push_back(Fixed(qvxbench::RenderCpuMs(scene, kFrame), 2));
            peers[1].cells.push_back(Fixed(qvxbench::RenderColdCpuMs(scene, kFrame), 2));
            peers[2].cells.push_back(Fixed(v.watermark ? qvxbench::PixmanCopyOverMs(kFrame, kWatermarkAlpha)
                                                       : qvxbench::PixmanCopyMs(kFrame),
                2));
        }
    }

    PinThisProcess(options.benchCpus);
    std::cout << "four scenes of " << kFrame.Name() << " at 30 frames a second, " << options.seconds
              << " s per phase after " << options.warmup
              << " s of warm-up; load average before: " << LoadAverage() << "\n\n";
    std::vector<VariantFigures> results;
    // Runs one at a time: each Run() ends its service before returning, so two services do not
    // compete for the CPU.
    for (const Column& c : columns)
        results.push_back(VariantRun(c, options).Run());
    PrintTable(columns, results, peers);
    std::cout << "\nload average after: " << LoadAverage() << "\n";
    // The table is printed even when a variant failed; the exit code of 1 tells a calling script
    // so.
    return std::all_of(results.begin(), results.end(), [](const VariantFigures& r) { return r.ok; }) ? 0 : 1;
}

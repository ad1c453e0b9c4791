// Every frame a plug-in reads is whole and its own scene's: six input streams
// (odd ids screen captures, even ids pictures) are fed frames whose every
// pixel names their stream and sequence, of changing sizes and aspects, and
// are stopped and started, while the scenes showing them (one each, and one
// with the three screen captures side by side) are flipped, hidden, moved,
// stopped, started and saved, and every channel is read as a plug-in reads
// it. QVX_STRESS_SECONDS runs the feeding and editing longer.
#include "core/PortNames.h"
#include "core/SharedMemFrameChannel.h"
#include "platform/PortTransport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIInputStream;
using qvxtest::HostCommand;
using qvxtest::SceneCommand;
using qvxtest::StreamCommand;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kStreamCount = 6;
// A scene per stream, and one that shows every screen capture side by side.
constexpr int32_t kSceneCount = kStreamCount + 1;
// Scene 0 is the one every service starts with: the test makes its own.
constexpr int32_t kFirstId = 1;
constexpr int32_t kFirstHostPid = 7301;
constexpr int32_t kFeedFps = 30;
constexpr int kDefaultSeconds = 4;
// Width, height and bytes per pixel before a frame message's rows.
constexpr size_t kFrameHeader = 12;
// What every stream shows once the edits end: each scene must come to show it.
constexpr int32_t kSettleWidth = 640;
constexpr int32_t kSettleHeight = 360;

int StressSeconds()
{
    const char* text = std::getenv("QVX_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : kDefaultSeconds;
}

void StopAndJoin(std::jthread& thread)
{
    thread.request_stop();
    if (thread.joinable())
        thread.join();
}

double MsSince(Clock::time_point start, Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// --- Stamps: a solid colour that names a stream and a sequence number. An
// opaque pixel is read whole or not at all: scaling a solid colour keeps it,
// and a blend with a transparent bar is no longer opaque.

constexpr uint32_t kSequenceBits = 13;
constexpr uint32_t kSequences = 1u << kSequenceBits;

struct Stamp {
    int32_t stream = 0;
    uint32_t sequence = 0;
    auto operator<=>(const Stamp&) const = default;
};

constexpr uint32_t CheckByte(uint32_t payload)
{
    return ((payload ^ 0x15A3Cu) * 2654435761u) >> 24;
}
// Opaque black (an output before its first frame) names no frame.
static_assert(CheckByte(0) != 0);

uint32_t StampWord(int32_t stream, uint32_t sequence)
{
    const uint32_t payload = static_cast<uint32_t>(stream) << kSequenceBits | (sequence % kSequences);
    return payload | CheckByte(payload) << 16;
}

std::optional<Stamp> ReadStamp(const uint8_t* p)
{
    if (p[3] != 255)
        return std::nullopt;
    const uint32_t word = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const uint32_t payload = word & 0xFFFF;
    if (word >> 16 != CheckByte(payload))
        return std::nullopt;
    return Stamp{static_cast<int32_t>(payload >> kSequenceBits), payload & (kSequences - 1)};
}

// `a` came before `b` among a stream's last kSequences / 2 frames.
bool IsOlder(uint32_t a, uint32_t b)
{
    const uint32_t behind = (b - a) % kSequences;
    return behind != 0 && behind < kSequences / 2;
}

// A raw frame message of `width` x `height` RGBA pixels, all of `word`'s colour.
void FillFrame(std::vector<uint8_t>& message, int32_t width, int32_t height, uint32_t word)
{
    const size_t pixels = static_cast<size_t>(width) * height;
    message.resize(kFrameHeader + pixels * 4);
    const int32_t header[3] = {width, height, 4};
    std::memcpy(message.data(), header, sizeof header);
    uint8_t* rows = message.data() + kFrameHeader;
    const uint8_t pixel[4] = {
        static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16), 255};
    std::memcpy(rows, pixel, 4);
    // Doubling what is filled: a whole 1080p frame in a few copies.
    for (size_t filled = 4; filled < pixels * 4; filled *= 2)
        std::memcpy(rows + filled, rows, std::min(filled, pixels * 4 - filled));
}

struct FrameSize {
    int32_t width;
    int32_t height;
};

// Most frames at the common size, some at other 16:9 sizes (the screen
// captures' small ones among them), some of other aspects, boxed by the stream.
FrameSize PickSize(std::mt19937& random)
{
    static constexpr FrameSize kWide[]
        = {{1920, 1080}, {1280, 720}, {960, 540}, {1024, 576}, {320, 180}, {64, 36}, {96, 54}, {1600, 900}};
    static constexpr FrameSize kOther[] = {{640, 480}, {480, 640}, {800, 600}, {1000, 400}, {720, 720}};
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    if (roll < 55)
        return {640, 360};
    if (roll < 85)
        return kWide[std::uniform_int_distribution<size_t>(0, std::size(kWide) - 1)(random)];
    return kOther[std::uniform_int_distribution<size_t>(0, std::size(kOther) - 1)(random)];
}

bool Send(const APICommand& command)
{
    qvxapi::APIResponse response;
    return SendPeerCommand(PortName(PortKind::kCommand), command, &response);
}

// The scene that shows the screen captures side by side.
int32_t WallScene()
{
    return kFirstId + kStreamCount;
}

// The streams scene `id` shows.
std::vector<int32_t> StreamsOf(int32_t id)
{
    if (id != WallScene())
        return {id};
    std::vector<int32_t> captures;
    for (int32_t stream = kFirstId; stream < kFirstId + kStreamCount; ++stream) {
        if (stream % 2 == 1)
            captures.push_back(stream);
    }
    return captures;
}

std::string StreamPort(int32_t id)
{
    return PortName(PortKind::kInputStream, std::to_string(id));
}

bool StartStream(int32_t id)
{
    return Send(StreamCommand(APICommand::INPUT_STREAM_START_STREAM, id))
        && WaitUntilServed(StreamPort(id), 10s);
}

// When a scene was last stopped and started again, so that a fault seen
// around it is told as such.
class RestartTimes {
public:
    void Began(int32_t scene) { began[Index(scene)] = Now(); }
    void Ended(int32_t scene) { ended[Index(scene)] = Now(); }
    // The read from `from` to `to` overlapped a restart or came within half a second after one.
    bool Near(int32_t scene, Clock::time_point from, Clock::time_point to) const
    {
        const int64_t start = began[Index(scene)];
        const int64_t end = ended[Index(scene)];
        if (start == 0)
            return false;
        const int64_t first = Ticks(from);
        const int64_t last = Ticks(to);
        return last >= start && (end < start || first <= end + Ticks(500ms));
    }

private:
    static size_t Index(int32_t scene) { return static_cast<size_t>(scene - kFirstId); }
    static int64_t Ticks(Clock::duration d) { return d.count(); }
    static int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    static int64_t Now() { return Ticks(Clock::now()); }

    std::array<std::atomic<int64_t>, kSceneCount> began{};
    std::array<std::atomic<int64_t>, kSceneCount> ended{};
};

// What the readers found wrong, by kind, with the first few in full.
class Faults {
public:
    void Add(const std::string& kind, const std::string& detail)
    {
        std::scoped_lock lock(mutex);
        if (++counts[kind] <= 5)
            examples.push_back(kind + ": " + detail);
    }
    std::string Report() const
    {
        std::scoped_lock lock(mutex);
        std::ostringstream text;
        for (const auto& [kind, count] : counts)
            text << count << " x " << kind << "\n";
        for (const std::string& example : examples)
            text << "  " << example << "\n";
        return text.str();
    }
    bool Empty() const
    {
        std::scoped_lock lock(mutex);
        return counts.empty();
    }

private:
    mutable std::mutex mutex;
    std::map<std::string, int> counts;
    std::vector<std::string> examples;
};

// One input stream's peer: stamped frames at its pace, each one's sequence
// number one more than the last's, across the stream's restarts too.
class StreamFeeder {
public:
    StreamFeeder(int32_t streamId, uint32_t seed)
        : id(streamId)
        , random(seed)
    {}
    StreamFeeder(const StreamFeeder&) = delete;
    StreamFeeder& operator=(const StreamFeeder&) = delete;

    // One frame at the size every stream settles at; false when the port did not take it.
    bool SendSettled() { return SendFrame({kSettleWidth, kSettleHeight}); }

    void Start()
    {
        thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    void Stop() { StopAndJoin(thread); }
    // Frames of every size from now on, until Settle: then of the settled size alone.
    void Vary() { varying = true; }
    void Settle() { varying = false; }
    // The sequence number of the next frame.
    uint32_t Next() const { return next; }

private:
    void Run(const std::stop_token& stop)
    {
        Clock::time_point due = Clock::now();
        while (!stop.stop_requested()) {
            SendFrame(varying ? PickSize(random) : FrameSize{kSettleWidth, kSettleHeight});
            due += std::chrono::microseconds(1000000 / kFeedFps);
            const Clock::time_point now = Clock::now();
            if (due < now)
                due = now;
            std::this_thread::sleep_until(due);
        }
    }

    // Frames sent while the stream is stopped find nobody: they count all the same.
    bool SendFrame(FrameSize size)
    {
        FillFrame(message, size.width, size.height, StampWord(id, next));
        ++next;
        std::optional<std::vector<uint8_t>> reply;
        return PortTransport::Request(StreamPort(id), 0, message.data(), message.size(), &reply)
            == PortStatus::Ok;
    }

    const int32_t id;
    std::mt19937 random;
    std::vector<uint8_t> message;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> varying{false};
    // Last: it ends before what it uses goes.
    std::jthread thread;
};

// The settings application stopping each stream after 0.3 to 1.5 s and
// starting it again up to 0.4 s later, while its frames keep coming.
class StreamRestarter {
public:
    explicit StreamRestarter(uint32_t seed)
        : random(seed)
    {
        thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    StreamRestarter(const StreamRestarter&) = delete;
    StreamRestarter& operator=(const StreamRestarter&) = delete;

    void Stop() { StopAndJoin(thread); }
    int Restarts() const { return restarts; }

private:
    void Run(const std::stop_token& stop)
    {
        std::array<Clock::time_point, kStreamCount> due;
        std::array<bool, kStreamCount> stopped{};
        for (auto& at : due)
            at = Clock::now() + Running();
        while (!stop.stop_requested()) {
            const auto soonest = std::min_element(due.begin(), due.end());
            std::this_thread::sleep_until(std::min(*soonest, Clock::now() + 20ms));
            if (Clock::now() < *soonest)
                continue;
            const auto index = static_cast<size_t>(soonest - due.begin());
            const auto id = static_cast<int32_t>(index) + kFirstId;
            if (stopped[index]) {
                StartStream(id);
                ++restarts;
            } else {
                Send(StreamCommand(APICommand::INPUT_STREAM_STOP_STREAM, id));
            }
            stopped[index] = !stopped[index];
            *soonest = Clock::now() + (stopped[index] ? Stopped() : Running());
        }
        for (size_t index = 0; index < kStreamCount; ++index) {
            if (stopped[index])
                StartStream(static_cast<int32_t>(index) + kFirstId);
        }
    }

    Clock::duration Running()
    {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random));
    }
    // Frames keep coming meanwhile, and find nobody.
    Clock::duration Stopped()
    {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
    }

    std::mt19937 random;
    std::atomic<int> restarts{0};
    // Last: it ends before what it uses goes.
    std::jthread thread;
};

// What one read of a channel shows: the stamps that cover some area of it
// (a line of one colour is an edge, not a frame), and how much is clear.
struct ReadContent {
    std::vector<std::pair<Stamp, int>> stamps;
    int transparent = 0;
    int samples = 0;
};

ReadContent Inspect(const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    constexpr int32_t kStep = 6;
    struct Seen {
        int count = 0;
        int32_t firstRow = -1;
        int32_t otherRow = -1;
        int32_t firstColumn = -1;
        int32_t otherColumn = -1;
    };
    std::map<Stamp, Seen> seen;
    ReadContent content;
    for (int32_t y = kStep / 2; y < height; y += kStep) {
        for (int32_t x = kStep / 2; x < width; x += kStep) {
            const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
            ++content.samples;
            if (p[3] == 0)
                ++content.transparent;
            const std::optional<Stamp> stamp = ReadStamp(p);
            if (!stamp)
                continue;
            Seen& s = seen[*stamp];
            ++s.count;
            if (s.firstRow < 0)
                s.firstRow = y;
            else if (y != s.firstRow)
                s.otherRow = y;
            if (s.firstColumn < 0)
                s.firstColumn = x;
            else if (x != s.firstColumn)
                s.otherColumn = x;
        }
    }
    for (const auto& [stamp, s] : seen) {
        if (s.count >= 4 && s.otherRow >= 0 && s.otherColumn >= 0)
            content.stamps.emplace_back(stamp, s.count);
    }
    return content;
}

std::string Describe(const ReadContent& content)
{
    std::ostringstream text;
    for (const auto& [stamp, count] : content.stamps)
        text << " stream " << stamp.stream << " frame " << stamp.sequence << " (" << count << " of "
             << content.samples << " samples)";
    if (content.stamps.empty())
        text << " no frame (" << content.transparent << " of " << content.samples << " samples clear)";
    return text.str();
}

// Reads one scene's channel as a plug-in does: the latest index, the slot it
// names, the index again; a copy during which the index moved is discarded.
class ChannelReader {
public:
    ChannelReader(int32_t sceneId, std::vector<int32_t> shownStreams, Clock::time_point start,
        const RestartTimes& restarts, Faults& faults)
        : scene(sceneId)
        , streams(std::move(shownStreams))
        , begin(start)
        , restartTimes(restarts)
        , found(faults)
    {
        thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    ChannelReader(const ChannelReader&) = delete;
    ChannelReader& operator=(const ChannelReader&) = delete;

    void Stop() { StopAndJoin(thread); }
    int32_t Scene() const { return scene; }
    const std::vector<int32_t>& Streams() const { return streams; }
    int Shown() const { return shown; }
    int Reads() const { return reads; }
    // The newest frame of `stream` that a read has shown, if any.
    std::optional<uint32_t> Newest(int32_t stream) const
    {
        std::scoped_lock lock(mutex);
        const auto at = newest.find(stream);
        return at != newest.end() ? std::optional(at->second) : std::nullopt;
    }
    std::string LastContent() const
    {
        std::scoped_lock lock(mutex);
        return lastContent;
    }

private:
    void Run(const std::stop_token& stop)
    {
        SharedMemFrameChannel channel;
        std::vector<uint8_t> pixels;
        int32_t lastIndex = -1;
        Clock::time_point lastRead;
        while (!stop.stop_requested()) {
            if (!channel.IsMapped() && !channel.Open(scene)) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const Clock::time_point from = Clock::now();
            const std::optional<int32_t> index = Latest(channel);
            // The same frame again only now and then: a reader that copies it
            // during a restart is one that the channel must not tear.
            if (!index || *index < 0 || (*index == lastIndex && from - lastRead < 20ms)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            pixels.resize(static_cast<size_t>(channel.FrameSize()));
            const int32_t offset = SharedMemFrameChannel::kHeaderSize
                + (*index % SharedMemFrameChannel::kSlotCount) * channel.FrameSize();
            if (!channel.Read(pixels.data(), channel.FrameSize(), offset) || Latest(channel) != index)
                continue;
            lastIndex = *index;
            lastRead = from;
            Check(Inspect(pixels, channel.Width(), channel.Height()), *index, from, Clock::now());
        }
    }

    static std::optional<int32_t> Latest(const SharedMemFrameChannel& channel)
    {
        int32_t latest = -1;
        if (!channel.Read(&latest, sizeof latest, 0))
            return std::nullopt;
        return latest;
    }

    // What is wrong with a read showing `content`, if anything; under `mutex`.
    std::optional<std::string> Fault(const ReadContent& content) const
    {
        std::map<int32_t, std::vector<uint32_t>> own;
        for (const auto& [stamp, count] : content.stamps) {
            if (std::find(streams.begin(), streams.end(), stamp.stream) == streams.end())
                return "another stream's stamp";
            own[stamp.stream].push_back(stamp.sequence);
        }
        for (const auto& [stream, sequences] : own) {
            if (sequences.size() > 1)
                return "two sequences of one stream in one read";
        }
        for (const auto& [stream, sequences] : own) {
            const auto before = newest.find(stream);
            if (before != newest.end() && IsOlder(sequences.front(), before->second))
                return "a sequence older than one read before (stream " + std::to_string(stream) + " frame "
                    + std::to_string(before->second) + ")";
        }
        return std::nullopt;
    }

    void Check(const ReadContent& content, int32_t index, Clock::time_point from, Clock::time_point to)
    {
        std::scoped_lock lock(mutex);
        ++reads;
        if (std::optional<std::string> kind = Fault(content)) {
            if (restartTimes.Near(scene, from, to))
                kind = "a read right after a scene restart, " + *kind;
            std::ostringstream detail;
            detail << "scene " << scene << " channel index " << index << " at " << MsSince(begin, from)
                   << " ms:" << Describe(content);
            found.Add(*kind, detail.str());
        }
        bool showed = false;
        for (const auto& [stamp, count] : content.stamps) {
            if (std::find(streams.begin(), streams.end(), stamp.stream) == streams.end())
                continue;
            showed = true;
            const auto before = newest.find(stamp.stream);
            if (before == newest.end() || IsOlder(before->second, stamp.sequence))
                newest[stamp.stream] = stamp.sequence;
        }
        if (showed)
            ++shown;
        lastContent = Describe(content);
    }

    const int32_t scene;
    const std::vector<int32_t> streams;
    const Clock::time_point begin;
    const RestartTimes& restartTimes;
    Faults& found;
    // Guards the two below.
    mutable std::mutex mutex;
    std::map<int32_t, uint32_t> newest;
    std::string lastContent;
    std::atomic<int> shown{0};
    std::atomic<int> reads{0};
    // Last: it ends before what it uses goes.
    std::jthread thread;
};

// The settings application at work on the scenes: flips, hides and shows,
// moves of no distance, stops and starts, saves.
class SceneEditor {
public:
    SceneEditor(uint32_t seed, RestartTimes& restarts, bool movesOnly)
        : random(seed)
        , restartTimes(restarts)
        , moving(movesOnly)
    {
        thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    SceneEditor(const SceneEditor&) = delete;
    SceneEditor& operator=(const SceneEditor&) = delete;

    void Stop() { StopAndJoin(thread); }
    int Edits() const { return edits; }

private:
    void Run(const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            const int32_t scene
                = std::uniform_int_distribution<int32_t>(kFirstId, kFirstId + kSceneCount - 1)(random);
            const int32_t z = scene == WallScene() ? std::uniform_int_distribution<int32_t>(0, 2)(random) : 0;
            if (moving)
                Move(scene, z);
            else
                EditOnce(scene, z);
            ++edits;
            const int pause = moving ? std::uniform_int_distribution<int>(5, 20)(random)
                                     : std::uniform_int_distribution<int>(30, 120)(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }

    static void Move(int32_t scene, int32_t z)
    {
        APICommand move = SceneCommand(APICommand::SCENE_SOURCE_MOVE, scene, z);
        move.mutable_scenes(0)->set_source_move_x(0.0);
        move.mutable_scenes(0)->set_source_move_y(0.0);
        Send(move);
    }

    void EditOnce(int32_t scene, int32_t z)
    {
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:
            Send(SceneCommand(APICommand::SCENE_SOURCE_FLIP_H, scene, z));
            break;
        case 1:
            Send(SceneCommand(APICommand::SCENE_SOURCE_FLIP_V, scene, z));
            break;
        case 2:
            Send(SceneCommand(APICommand::SCENE_SOURCE_HIDE, scene, z));
            std::this_thread::sleep_for(30ms);
            Send(SceneCommand(APICommand::SCENE_SOURCE_SHOW, scene, z));
            break;
        case 3:
            Move(scene, z);
            break;
        case 4:
            restartTimes.Began(scene);
            Send(SceneCommand(APICommand::SCENE_STOP_STREAM, scene));
            Send(SceneCommand(APICommand::SCENE_START_STREAM, scene));
            restartTimes.Ended(scene);
            break;
        default:
            Send(qvxtest::TypeOnly(APICommand::SCENE_SAVE));
            break;
        }
    }

    std::mt19937 random;
    RestartTimes& restartTimes;
    const bool moving;
    std::atomic<int> edits{0};
    // Last: it ends before what it uses goes.
    std::jthread thread;
};

class FrameIntegrityService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.WaitUntilServing());
        ASSERT_TRUE(Send(qvxtest::TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)));
    }

    // Input stream `id` made, started and fed one frame.
    void MakeStream(int32_t id, uint32_t seed)
    {
        APICommand create = StreamCommand(APICommand::INPUT_STREAM_CREATE, id);
        create.mutable_input_streams(0)->set_type(
            id % 2 == 1 ? APIInputStream::SCREEN_CAPTURE : APIInputStream::PICTURE);
        ASSERT_TRUE(Send(create)) << id;
        ASSERT_TRUE(StartStream(id)) << id;
        feeders.push_back(std::make_unique<StreamFeeder>(id, seed));
        ASSERT_TRUE(feeders.back()->SendSettled()) << id;
    }

    // Scene `id` showing its streams side by side over its whole output, watched by a host.
    void MakeWatchedScene(int32_t id)
    {
        ASSERT_TRUE(Send(SceneCommand(APICommand::SCENE_CREATE, id))) << id;
        const std::vector<int32_t> streams = StreamsOf(id);
        for (size_t z = 0; z < streams.size(); ++z) {
            APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, id);
            add.add_input_streams()->set_id(streams[z]);
            qvxapi::APIFrameModifier& placed = *add.mutable_input_streams(0)->mutable_frame_modifier();
            placed.set_z_order(static_cast<int32_t>(z));
            placed.mutable_layout()->set_x0(static_cast<double>(z) / static_cast<double>(streams.size()));
            placed.mutable_layout()->set_x1(static_cast<double>(z + 1) / static_cast<double>(streams.size()));
            placed.mutable_layout()->set_y1(1.0);
            placed.mutable_crop()->set_width(kSettleWidth);
            placed.mutable_crop()->set_height(kSettleHeight);
            // Placed once the stream has a frame: a restart may just have emptied it.
            ASSERT_TRUE(qvxtest::WaitUntil([&] { return Send(add); }, 20s, 50ms)) << id << " " << streams[z];
        }
        const int32_t pid = kFirstHostPid + id;
        hosts.push_back(std::make_unique<TestPeer>(PortName(PortKind::kApp, std::to_string(pid))));
        ASSERT_TRUE(hosts.back()->WaitUntilServing(5s));
        APICommand setScene = HostCommand(APICommand::STREAM_REQUEST_SET_SCENE, pid);
        setScene.add_scenes()->set_id(id);
        ASSERT_TRUE(Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, pid)));
        ASSERT_TRUE(Send(setScene));
        ASSERT_TRUE(Send(HostCommand(APICommand::STREAM_REQUEST_START_STREAM, pid)));
        ASSERT_TRUE(Send(SceneCommand(APICommand::SCENE_START_STREAM, id)));
    }

    // Before the service starts: it logs every level.
    const bool logged = (qvxtest::LogEverything(), true);
    qvxtest::ServiceProcess service;
    std::vector<std::unique_ptr<TestPeer>> hosts;
    std::vector<std::unique_ptr<StreamFeeder>> feeders;
};

} // namespace

TEST_F(FrameIntegrityService, EveryReadShowsOneFrameOfItsOwnSceneWhileStreamsAndScenesChange)
{
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int32_t id = kFirstId; id < kFirstId + kStreamCount; ++id)
        MakeStream(id, seed + static_cast<uint32_t>(id));
    if (HasFatalFailure())
        return;

    // The streams are live before the scenes that show them are made, as a
    // screen capture is while the user builds a scene.
    const Clock::time_point start = Clock::now();
    RestartTimes restarts;
    Faults faults;
    for (auto& feeder : feeders)
        feeder->Start();
    std::vector<std::unique_ptr<ChannelReader>> readers;
    for (int32_t id = kFirstId; id < kFirstId + kSceneCount; ++id) {
        MakeWatchedScene(id);
        if (HasFatalFailure())
            return;
        readers.push_back(std::make_unique<ChannelReader>(id, StreamsOf(id), start, restarts, faults));
    }
    // Placed at the settled size, the pictures keep it; from now on frames of every size.
    for (auto& feeder : feeders)
        feeder->Vary();
    StreamRestarter restarter(seed ^ 0xFEED);
    SceneEditor editor(seed ^ 0x5EED, restarts, false);
    // Two clients' moves of no distance, while screen captures change size.
    SceneEditor mover(seed ^ 0x1001, restarts, true);
    SceneEditor otherMover(seed ^ 0x2002, restarts, true);
    std::this_thread::sleep_for(std::chrono::seconds(StressSeconds()));

    // The edits end; each stream is fed one size and restarted once more:
    // every scene must come to show its stream's newest frames.
    editor.Stop();
    restarter.Stop();
    std::vector<uint32_t> settledFrom;
    for (size_t i = 0; i < feeders.size(); ++i) {
        const auto id = static_cast<int32_t>(i) + kFirstId;
        feeders[i]->Settle();
        Send(StreamCommand(APICommand::INPUT_STREAM_STOP_STREAM, id));
        ASSERT_TRUE(StartStream(id)) << id;
        settledFrom.push_back(feeders[i]->Next());
    }
    // Every scene shows each of its streams from its settled frames on.
    const auto caughtUp = [&](const ChannelReader& reader, int32_t stream) {
        const std::optional<uint32_t> newest = reader.Newest(stream);
        return newest && !IsOlder(*newest, settledFrom[static_cast<size_t>(stream - kFirstId)]);
    };
    const auto allCaughtUp = [&] {
        return std::all_of(readers.begin(), readers.end(), [&](const auto& reader) {
            return std::all_of(reader->Streams().begin(), reader->Streams().end(),
                [&](int32_t stream) { return caughtUp(*reader, stream); });
        });
    };
    qvxtest::WaitUntil(allCaughtUp, 10s, 20ms);
    mover.Stop();
    otherMover.Stop();
    for (const auto& reader : readers) {
        for (const int32_t stream : reader->Streams()) {
            if (caughtUp(*reader, stream))
                continue;
            const std::string last = reader->LastContent();
            const std::string kind = last.find("stream " + std::to_string(stream) + " ") == std::string::npos
                ? "a stream's slot staying transparent"
                : "a stream's newest frames never shown";
            faults.Add(kind,
                "scene " + std::to_string(reader->Scene()) + " stream " + std::to_string(stream)
                    + " 10 s after it settled at frame "
                    + std::to_string(settledFrom[static_cast<size_t>(stream - kFirstId)])
                    + ", last read:" + last);
        }
    }
    for (auto& feeder : feeders)
        feeder->Stop();
    for (auto& reader : readers)
        reader->Stop();

    std::ostringstream counts;
    for (const auto& reader : readers)
        counts << " scene " << reader->Scene() << ": " << reader->Shown() << " of " << reader->Reads()
               << " reads showed its streams;";
    counts << " " << restarter.Restarts() << " stream restarts, " << editor.Edits() << " edits, "
           << mover.Edits() + otherMover.Edits() << " moves";
    SCOPED_TRACE(counts.str());
    RecordProperty("reads", counts.str());
    EXPECT_TRUE(faults.Empty()) << faults.Report();
    for (const auto& reader : readers)
        EXPECT_GT(reader->Shown(), 10);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
}

/*
 * Tests the peer tools from both ends: qvxctl runs as a real child process and is judged by its
 * exit status, stdout and stderr, while TestPeer, SimControlServer or SharedMemFrameChannel plays
 * the other side. Two tests fork instead, because the peer or the reader itself has to live in a
 * second process; that child reports through its exit status. Where a client needs a server, the
 * test first waits until the name is served. The statuses expected of qvxctl are 0 for success, 1
 * for a request that failed and 2 for unusable arguments.
 */
#include "core/MessagePort.h"
#include "core/OpenFile.h"
#include "core/PortNames.h"
#include "core/SharedMemFrameChannel.h"
#include "platform/PortTransport.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "platform/kpxkit/SimControlClient.h"
#include "platform/sim/SimControlServer.h"
#include "protobuf/MessageBytes.h"
#include "tests/support/TestEnvironment.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>

// Handed to posix_spawn so that qvxctl inherits QVX_PORT_NAMESPACE and XDG_DATA_HOME; without them
// it would not look in this process's namespace.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// qvxctl run as a child process whose standard output and error the test reads.
class Qvxctl {
public:
    explicit Qvxctl(std::vector<std::string> arguments)
    {
        int out[2];
        int err[2];
        // Close-on-exec keeps these four descriptors out of the child. The copies that adddup2
        // makes on stdout and stderr do not carry the flag, so they survive the exec.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        arguments.insert(arguments.begin(), QVXCTL_PATH);
        // The pointers refer into the strings of `arguments`, so they are taken only after the
        // insert above, which moves the strings.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, QVXCTL_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write ends: while it held one, the read end would never report
        // end of file and Finish would run into its deadline.
        close(out[1]);
        close(err[1]);
        output = UniqueFd(out[0]);
        errors = UniqueFd(err[0]);
    }
    // Covers a test that leaves before Finish: the child is killed and reaped, so no process or
    // zombie stays behind. After Finish pid is -1 and nothing happens.
    ~Qvxctl()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Waits for the exit and returns the status (-1 when killed); `*printed`
    // gets stdout, `*complaint` stderr. One still running after 30 s is killed.
    int Finish(std::string* printed, std::string* complaint = nullptr)
    {
        // Takes stderr when the caller does not want it: it must be drained all the same, or a
        // child with much to say would block on a full pipe.
        std::string ignored;
        // Both pipes are polled together, since reading one to its end first could leave the child
        // stuck writing to the other.
        pollfd streams[] = {{output.Get(), POLLIN, 0}, {errors.Get(), POLLIN, 0}};
        std::string* texts[] = {printed, complaint != nullptr ? complaint : &ignored};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Runs until both streams have ended. Text is appended to the caller's strings, so a
        // string reused for a second run still holds the first run's output.
        while (streams[0].fd >= 0 || streams[1].fd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(streams, 2, int(left.count())) < 0)
                break;
            for (size_t i = 0; i < 2; ++i) {
                // Tests for any event, not just POLLIN: a closed write end may be reported as
                // POLLHUP alone, and the read must still happen to see the end.
                if (streams[i].fd < 0 || streams[i].revents == 0)
                    continue;
                char buffer[4096];
                // A result of 0 means that the child closed its end. The entry then gets -1, which
                // poll skips; the descriptor itself stays with its UniqueFd.
                const ssize_t got = read(streams[i].fd, buffer, sizeof(buffer));
                if (got > 0)
                    texts[i]->append(buffer, size_t(got));
                else
                    streams[i].fd = -1;
            }
        }
        // A stream still open here means that the time ran out or poll failed. Without the kill,
        // the waitpid below could block for good.
        if (streams[0].fd >= 0 || streams[1].fd >= 0)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process is reaped, so its number may be given to another one; -1 keeps the
        // destructor from killing that.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // For use before Finish only, which gives up the pid.
    void Signal(int number) { kill(pid, number); }

private:
    pid_t pid = -1;
    UniqueFd output;
    UniqueFd errors;
};

qvxapi::APIResponse Response(qvxapi::APIResponse::ResponseCode code)
{
    qvxapi::APIResponse response;
    response.set_response_code(code);
    return response;
}

qvxapi::APICommand Command(qvxapi::APICommand::CommandType type, const std::string& note = "")
{
    qvxapi::APICommand command;
    command.set_command_type(type);
    if (!note.empty())
        command.set_log_message(note);
    return command;
}

// A child ended by a signal gives -1, so a crash cannot pass for the status 0 that the tests
// expect.
int WaitChild(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerToolsTest, QvxctlSendPrintsTheReplyOfTheCommandPort)
{
    TestPeer service(PortName(PortKind::kCommand));
    qvxapi::APIResponse reply = Response(qvxapi::APIResponse::SUCCESS);
    reply.set_assigned_port(5);
    // Scripted before qvxctl starts; a request that found the script empty would get a plain
    // SUCCESS without the port number.
    service.ScriptReply(reply);
    ASSERT_TRUE(service.WaitUntilServing(5s));

    std::string printed;
    EXPECT_EQ(Qvxctl({"send", "command_type: SERVICE_LOAD"}).Finish(&printed), 0);
    EXPECT_NE(printed.find("response_code: SUCCESS"), std::string::npos) << printed;
    EXPECT_NE(printed.find("assigned_port: 5"), std::string::npos) << printed;
    ASSERT_EQ(service.Commands().size(), 1u);
    EXPECT_EQ(service.Commands()[0].command_type(), qvxapi::APICommand::SERVICE_LOAD);
}

TEST(PeerToolsTest, QvxctlSendFailsSayingWhyWhenTheCommandIsNotAnsweredSuccess)
{
    TestPeer service(PortName(PortKind::kCommand));
    service.ScriptReply(Response(qvxapi::APIResponse::ERROR_INVALID_COMMAND));
    ASSERT_TRUE(service.WaitUntilServing(5s));

    std::string printed;
    std::string complaint;
    // The reply is still printed to stdout when it is not SUCCESS; only the status and the
    // complaint on stderr tell the failure.
    EXPECT_EQ(Qvxctl({"send", "command_type: SCENE_GET_LIST"}).Finish(&printed, &complaint), 1);
    EXPECT_NE(printed.find("response_code: ERROR_INVALID_COMMAND"), std::string::npos) << printed;
    EXPECT_NE(complaint.find("SCENE_GET_LIST was answered ERROR_INVALID_COMMAND"), std::string::npos)
        << complaint;
}

// Tells a request that nobody answers (1) from arguments that cannot be used (2): an unknown
// field, or "x" in place of a scene number. `printed` collects the stdout of all three runs, so
// the last check covers each of them.
TEST(PeerToolsTest, QvxctlSendFailsWithoutAnswerOrOnBadText)
{
    std::string printed;
    EXPECT_EQ(Qvxctl({"send", "command_type: SERVICE_LOAD"}).Finish(&printed), 1) << "nobody serves";
    EXPECT_EQ(Qvxctl({"send", "no_such_field: 1"}).Finish(&printed), 2);
    EXPECT_EQ(Qvxctl({"snapshot", "x", "out.jpg"}).Finish(&printed), 2);
    EXPECT_TRUE(printed.empty()) << printed;
}

TEST(PeerToolsTest, QvxctlListenPrintsWhatArrivesAndAnswersSuccess)
{
    Qvxctl listener({"listen", "App.4711"});
    // Once the name is served the listener is up, so neither the command nor the SIGTERM can come
    // too early.
    ASSERT_TRUE(WaitUntilServed(PortName(PortKind::kApp, "4711"), 5s));
    qvxapi::APIResponse response;
    EXPECT_TRUE(SendPeerCommand(PortName(PortKind::kApp, "4711"),
        Command(qvxapi::APICommand::STREAM_REQUEST_ACTIVATED, "hello"), &response));
    listener.Signal(SIGTERM);
    std::string printed;
    // SIGTERM is the normal way to end a listener: it has to exit with 0 itself, as death by the
    // signal would give -1.
    EXPECT_EQ(listener.Finish(&printed), 0);
    EXPECT_NE(printed.find("command_type: STREAM_REQUEST_ACTIVATED"), std::string::npos) << printed;
    EXPECT_NE(printed.find("log_message: \"hello\""), std::string::npos) << printed;
}

TEST(PeerToolsTest, QvxctlListenFailsOnAPortServedAlready)
{
    TestPeer app(PortName(PortKind::kApp, "4711"));
    // The peer must hold the name first, otherwise qvxctl could win it and listen until it is
    // killed.
    ASSERT_TRUE(app.WaitUntilServing(5s));
    std::string printed, complaint;
    EXPECT_EQ(Qvxctl({"listen", "App.4711"}).Finish(&printed, &complaint), 1);
    EXPECT_TRUE(printed.empty()) << printed;
    EXPECT_EQ(complaint,
        "qvxctl: " + PortName(PortKind::kApp, "4711")
            + " is served already: another program listens on it\n");
}

// A simulation's control port that refuses to unplug, as the real one refuses
// a camera or device that is not plugged in, and does everything else.
template <typename Request, typename Reply> Reply RefuseUnplug(const Request& request)
{
    // With `unplug: "nobody"` ok is false and the error reads: nothing "nobody" is plugged in.
    // With `clear_failures {}` has_unplug is false, so ok is true and no error is set.
    Reply reply;
    reply.set_ok(!request.has_unplug());
    if (!reply.ok())
        reply.set_error("nothing \"" + request.unplug() + "\" is plugged in");
    return reply;
}

// The two simulations have message types of their own but the same fields, so one template serves
// both. The handler captures nothing and can therefore outlive this call.
template <typename Request, typename Reply> sim::SimControlServer RefusingControlPort(const std::string& name)
{
    return sim::SimControlServer(name, [](const uint8_t* data, size_t length) {
        return sim::SimControlServer::Answer<Request, Reply>(data, length, &RefuseUnplug<Request, Reply>);
    });
}

TEST(PeerToolsTest, QvxctlSimAndCaptureFailWhenTheSimulationRefuses)
{
    const std::string cameras = kpxsim::SimControlClient::PortName();
    const std::string devices = capturesim::SimCaptureClient::PortName();
    sim::SimControlServer cameraPort
        = RefusingControlPort<kpxsim::ControlRequest, kpxsim::ControlReply>(cameras);
    sim::SimControlServer devicePort
        = RefusingControlPort<capturesim::ControlRequest, capturesim::ControlReply>(devices);
    ASSERT_TRUE(WaitUntilServed(cameras, 5s));
    ASSERT_TRUE(WaitUntilServed(devices, 5s));
    // Runs the same checks against both ports; the trace names the verb in a failure message.
    for (const auto& [verb, port] : {std::pair{"sim", cameras}, std::pair{"capture", devices}}) {
        SCOPED_TRACE(verb);
        std::string printed, complaint;
        EXPECT_EQ(Qvxctl({verb, "clear_failures {}"}).Finish(&printed, &complaint), 0);
        EXPECT_EQ(printed, "ok: true\n");
        EXPECT_TRUE(complaint.empty()) << complaint;

        // Finish appends, so the "ok: true" of the first run has to go. `complaint` was just found
        // empty and needs no clearing.
        printed.clear();
        EXPECT_EQ(Qvxctl({verb, "unplug: \"nobody\""}).Finish(&printed, &complaint), 1);
        // stdout shows the reply as text format, which escapes the inner quotes, while the
        // complaint on stderr carries the error string as it is.
        EXPECT_EQ(printed, "error: \"nothing \\\"nobody\\\" is plugged in\"\n");
        EXPECT_EQ(complaint, "qvxctl: " + port + " refused the request: nothing \"nobody\" is plugged in\n");
    }
}

// The peer runs in a child process: requests cross processes both ways.
TEST(PeerToolsTest, ForkedPeerRecordsCommandsInOrderAndAnswersByScript)
{
    const std::string name = PortName(PortKind::kStreamRequestEvent);
    // The child serves until the parent closes this pipe: a request is
    // recorded before it is answered, so seeing both is not yet enough.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child must drop its copy of the write end, or its own read below would never see the
        // parent's close.
        close(done[1]);
        // The ERROR goes in through the constructor, not ScriptReply: the parent sends as soon as
        // the name is served, and its first request must already meet it.
        TestPeer peer(name, {Response(qvxapi::APIResponse::ERROR)});
        bool gotBoth = peer.WaitForRequests(2, 10s);
        std::vector<qvxapi::APICommand> commands = peer.Commands();
        bool inOrder = commands.size() == 2 && commands[0].log_message() == "first"
            && commands[1].log_message() == "second";
        char byte;
        while (read(done[0], &byte, 1) > 0) {}
        // _exit leaves without running the exit handlers and the rest of the test program that the
        // fork copied from the parent.
        _exit(gotBoth && inOrder ? 0 : 1);
    }
    close(done[0]);
    ASSERT_TRUE(WaitUntilServed(name, 5s));
    qvxapi::APIResponse response;
    // False because the scripted reply is ERROR, yet the reply is parsed into `response`. The
    // second request finds the script used up and gets SUCCESS.
    EXPECT_FALSE(
        SendPeerCommand(name, Command(qvxapi::APICommand::STREAM_REQUEST_EVENT, "first"), &response));
    EXPECT_EQ(response.response_code(), qvxapi::APIResponse::ERROR);
    EXPECT_TRUE(
        SendPeerCommand(name, Command(qvxapi::APICommand::STREAM_REQUEST_EVENT, "second"), &response));
    close(done[1]);
    EXPECT_EQ(WaitChild(child), 0);
}

// Packed RGBA, the left half red and the right half blue: at width 16, columns 0 to 7 are red and
// 8 to 15 blue.
std::vector<uint8_t> TwoColourFrame(int32_t width, int32_t height)
{
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            bool left = x < width / 2;
            pixels.insert(pixels.end(), {uint8_t(left ? 255 : 0), 0, uint8_t(left ? 0 : 255), 255});
        }
    return pixels;
}

// The processes take turns over two pipes: the child reads the second frame and sends "r", the
// parent then writes the third and sends "g". Each child status from 1 to 4 marks a different step
// that failed.
TEST(PeerToolsTest, SecondProcessReadsTheFramesTheFirstWrites)
{
    SharedMemFrameChannel writer;
    ASSERT_TRUE(writer.Create(4, 4, 4, 4, 64));
    writer.WriteFrame(std::vector<uint8_t>(64, 1));
    writer.WriteFrame(std::vector<uint8_t>(64, 2));
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    if (child == 0) {
        FrameChannelReader reader;
        std::vector<uint8_t> pixels;
        // Two frames are waiting and the newest must come back, so the pixels are 2, not 1.
        if (!reader.Open(4) || !reader.Read(&pixels, false) || pixels != std::vector<uint8_t>(64, 2))
            _exit(1);
        if (write(toParent[1], "r", 1) != 1)
            _exit(4);
        char go = 0;
        // Waiting for "g" makes sure that the third frame is written; with onlyNew, the frame read
        // before would not do.
        if (read(toChild[0], &go, 1) != 1 || !reader.Read(&pixels, true)
            || pixels != std::vector<uint8_t>(64, 3))
            _exit(2);
        // Frames count from 0, so the third one has index 2.
        _exit(reader.LastIndex() == 2 ? 0 : 3);
    }
    // Only the child writes here: a child that fails early ends the read.
    close(toParent[1]);
    char firstRead = 0;
    ASSERT_EQ(read(toParent[0], &firstRead, 1), 1);
    writer.WriteFrame(std::vector<uint8_t>(64, 3));
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    EXPECT_EQ(WaitChild(child), 0);
    for (int end : {toChild[0], toChild[1], toParent[0]})
        close(end);
}

TEST(PeerToolsTest, QvxctlSnapshotWritesTheNewestFrameAsJpeg)
{
    const int32_t width = 16;
    const int32_t height = 8;
    SharedMemFrameChannel writer;
    ASSERT_TRUE(writer.Create(2, width, height, 4, width * height * 4));
    // A black frame goes first, so a snapshot that took the oldest frame would fail the colour
    // checks.
    writer.WriteFrame(std::vector<uint8_t>(width * height * 4, 0));
    writer.WriteFrame(TwoColourFrame(width, height));
    const std::string path = qvxtest::DataHome() + "/scene2.jpg";
    std::string printed;
    ASSERT_EQ(Qvxctl({"snapshot", "2", path}).Finish(&printed), 0) << printed;

    std::string jpeg;
    ASSERT_EQ(ReadWholeFile(path, &jpeg, 1 << 20), 0);
    tjhandle decoder = tjInitDecompress();
    std::vector<uint8_t> decoded(width * height * 4);
    int decodedWidth = 0, decodedHeight = 0, subsampling = 0, colourspace = 0;
    auto bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    ASSERT_EQ(tjDecompressHeader3(
                  decoder, bytes, jpeg.size(), &decodedWidth, &decodedHeight, &subsampling, &colourspace),
        0);
    EXPECT_EQ(decodedWidth, width);
    EXPECT_EQ(decodedHeight, height);
    ASSERT_EQ(
        tjDecompress2(decoder, bytes, jpeg.size(), decoded.data(), width, width * 4, height, TJPF_RGBA, 0),
        0);
    tjDestroy(decoder);
    auto pixel = [&](int32_t x, int32_t y) { return &decoded[size_t(y * width + x) * 4]; };
    // JPEG is lossy, so the colours are checked against wide limits, at columns 2 and 13, well
    // away from the border at column 8.
    EXPECT_GT(pixel(2, 4)[0], 200);
    EXPECT_LT(pixel(2, 4)[2], 60);
    EXPECT_LT(pixel(13, 4)[0], 60);
    EXPECT_GT(pixel(13, 4)[2], 200);

    // The same command that succeeded above must fail once the writer has closed the channel.
    writer.Close();
    EXPECT_EQ(Qvxctl({"snapshot", "2", path}).Finish(&printed), 1) << "channel gone";
}

// Goes through both states before the first frame, no channel and then a channel without a frame;
// each has its own message, and neither may leave a file at `path`.
TEST(PeerToolsTest, QvxctlSnapshotSaysWhetherTheChannelOrItsFrameIsMissing)
{
    const std::string path = qvxtest::DataHome() + "/scene3.jpg";
    std::string printed, complaint;
    EXPECT_EQ(Qvxctl({"snapshot", "3", path}).Finish(&printed, &complaint), 1);
    EXPECT_EQ(complaint, "qvxctl: scene 3 has no frame channel: no scene runs until a host asks for video\n");

    SharedMemFrameChannel writer;
    ASSERT_TRUE(writer.Create(3, 4, 4, 4, 64));
    complaint.clear();
    EXPECT_EQ(Qvxctl({"snapshot", "3", path}).Finish(&printed, &complaint), 1);
    EXPECT_EQ(complaint, "qvxctl: no frame in the channel of scene 3\n");
    EXPECT_TRUE(printed.empty()) << printed;
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace

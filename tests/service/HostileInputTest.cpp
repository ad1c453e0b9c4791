// The QVXService program against hostile files and peers: what it meets must
// never keep it from starting or from answering the others.
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"
#include "platform/UniqueFd.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <vector>

using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;
using qvxtest::ServiceProcess;

namespace {

std::string ConfigPath()
{
    return qvxtest::DataHome() + "/QVXService/config.plist";
}

APIResponse GetSettings()
{
    APICommand command;
    command.set_command_type(APICommand::GLOBAL_SETTINGS_GET);
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

// Connects to `portName` and sends the first `length` bytes of a request
// that claims the largest allowed data, then stalls.
UniqueFd StalledPeer(const std::string& portName, size_t length)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t addressLength = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &addressLength);
    EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), addressLength), 0);
    const PortWire::Header header = PortWire::EncodeHeader(0, PortTransport::kMaxLength);
    const std::string bytes
        = std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "\x08";
    if (length > 0) {
        EXPECT_EQ(send(fd.Get(), bytes.data(), std::min(length, bytes.size()), 0),
            ssize_t(std::min(length, bytes.size())));
    }
    return fd;
}

} // namespace

// This file made libplist abort inside the settings load, before the command
// port opened, at every start until someone deleted it by hand.
TEST(HostileInput, ConfigFileThatAbortedTheParserCountsAsUnreadable)
{
    std::filesystem::create_directories(qvxtest::DataHome() + "/QVXService");
    const std::string original = qvxtest::NulKeyPlist();
    std::ofstream(ConfigPath(), std::ios::binary) << original;

    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    const APIResponse response = GetSettings();
    ASSERT_EQ(response.response_code(), APIResponse::SUCCESS);
    // Every key reads 0: the transition length too.
    EXPECT_EQ(response.global_settings().transition_length(), 0);
    EXPECT_EQ(response.global_settings().stream_fps(), APIGlobalSettings::FPS_30);
    EXPECT_EQ(qvxtest::ReadText(ConfigPath()), original);
}

// The command port read one connection at a time for up to 30 s each: one
// stalled peer held every other peer up.
TEST(HostileInput, StalledPeersDoNotDelayTheCommandPort)
{
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    std::vector<UniqueFd> stalled;
    for (size_t i = 0; i < 16; ++i)
        stalled.push_back(StalledPeer(PortName(PortKind::kCommand), i % 3 == 0 ? 0 : i % 3 == 1 ? 3 : 9));
    // Far below the service's own 30 s: the answer must not wait for them.
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS) << i;
}

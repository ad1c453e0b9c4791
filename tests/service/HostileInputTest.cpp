// The QVXService program against hostile files and peers: what it meets must
// never keep it from starting or from answering the others.
#include "core/PortNames.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

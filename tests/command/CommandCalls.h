// Commands handed to a command manager the way its command port hands them
// over, with the reply parsed back.
#pragma once

#include "command/APICommandManager.h"
#include "protobuf/MessageBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvxtest {

inline qvxapi::APIResponse Call(APICommandManager& manager, const std::string& bytes)
{
    const std::vector<uint8_t> reply
        = manager.Callback(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    qvxapi::APIResponse response;
    EXPECT_TRUE(ParseMessage(response, reply));
    return response;
}

inline qvxapi::APIResponse Call(APICommandManager& manager, const qvxapi::APICommand& command)
{
    const std::vector<uint8_t> bytes = SerializeMessage(command);
    return Call(manager, std::string(bytes.begin(), bytes.end()));
}

} // namespace qvxtest

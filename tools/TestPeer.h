// A stand-in for another program's port (the settings application's event ports,
// a plug-in's App port, the proxy's command port): serves a name, records every
// request that arrives and answers with scripted replies. For end-to-end tests.
#pragma once

#include "core/MessagePort.h"
#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class TestPeer {
public:
    using Reply = std::optional<std::vector<uint8_t>>;

    // Starts serving `portName` (a full port name, see PortName), answering the
    // first requests with `firstReplies` (see ScriptReply), which are in place
    // before any peer can see the name served.
    explicit TestPeer(const std::string& portName, const std::vector<qvxapi::APIResponse>& firstReplies = {});
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // False when the name is not served within `timeout` (another server holds it).
    bool WaitUntilServing(std::chrono::milliseconds timeout) const;

    // Answers the next requests, in order; once the script is used up, every
    // request gets an APIResponse with SUCCESS.
    void ScriptReply(const qvxapi::APIResponse& response);
    // The same with raw bytes, or nullopt for "no reply data".
    void ScriptRawReply(Reply reply);

    // Every request so far, as bytes and as the APICommands that parse.
    std::vector<std::vector<uint8_t>> Requests() const;
    std::vector<qvxapi::APICommand> Commands() const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
    Reply OnRequest(const uint8_t* data, size_t length);

    mutable Mutex mutex;
    std::deque<Reply> script GUARDED_BY(mutex);
    std::vector<std::vector<uint8_t>> requests GUARDED_BY(mutex);
    // Last: destroyed first, so the listener never sees the members above gone.
    MessagePort port;
};

/*
 * Serves a port by name: the listener passes each request to OnRequest, which records it and
 * answers with the front of the script, while the test adds replies and reads copies of the
 * record. Both sides may run at once, so `mutex` guards the script and the requests. A request is
 * recorded before its reply is returned, so a test that has the answer also finds the request.
 */
#include "tools/TestPeer.h"

#include "protobuf/MessageBytes.h"
#include "tools/PeerClient.h"

#include <thread>

namespace {

template <typename Condition> bool WaitUntil(std::chrono::milliseconds timeout, Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TestPeer::TestPeer(const std::string& portName, const std::vector<qvxapi::APIResponse>& firstReplies)
{
    for (const qvxapi::APIResponse& reply : firstReplies)
        script.push_back(SerializeMessage(reply));
    // The script is filled by now: a request can arrive as soon as Listen runs.
    port.SetLocalName(portName);
    port.Listen([this](int32_t, const uint8_t* data, size_t length) { return OnRequest(data, length); });
}

bool TestPeer::WaitUntilServing(std::chrono::milliseconds timeout) const
{
    return WaitUntilServed(port.LocalName(), timeout);
}

void TestPeer::ScriptReply(const qvxapi::APIResponse& response)
{
    ScriptRawReply(SerializeMessage(response));
}

void TestPeer::ScriptRawReply(Reply reply)
{
    ScopedLock lock(mutex);
    script.push_back(std::move(reply));
}

std::vector<std::vector<uint8_t>> TestPeer::Requests() const
{
    ScopedLock lock(mutex);
    return requests;
}

std::vector<qvxapi::APICommand> TestPeer::Commands() const
{
    std::vector<qvxapi::APICommand> commands;
    // Requests returns a copy, so parsing does not hold the lock and keep the listener waiting.
    for (const std::vector<uint8_t>& bytes : Requests()) {
        qvxapi::APICommand command;
        if (ParseMessage(command, bytes))
            commands.push_back(command);
    }
    return commands;
}

bool TestPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    return WaitUntil(timeout, [this, count] {
        ScopedLock lock(mutex);
        return requests.size() >= count;
    });
}

TestPeer::Reply TestPeer::OnRequest(const uint8_t* data, size_t length)
{
    ScopedLock lock(mutex);
    requests.emplace_back(data, data + length);
    if (script.empty()) {
        qvxapi::APIResponse success;
        success.set_response_code(qvxapi::APIResponse::SUCCESS);
        return SerializeMessage(success);
    }
    // A scripted nullopt is used up like any other reply.
    Reply reply;
    reply.swap(script.front());
    script.pop_front();
    return reply;
}

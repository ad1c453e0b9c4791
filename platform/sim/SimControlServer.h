// A simulation's control port: serves one name, so tests and people in other
// processes can drive the simulation inside a running service, and answers
// its requests one at a time on a thread of its own until destroyed. Owned by
// the simulation, which makes and destroys it outside every lock its answers
// take.
#pragma once

#include "platform/PortServer.h"
#include "platform/RunLoop.h"

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class SimControlServer {
public:
    using Answerer = std::function<std::vector<uint8_t>(const uint8_t* data, size_t length)>;

    // Claims the name at once; a name served already leaves this port silent.
    SimControlServer(const std::string& portName, Answerer answerer);
    ~SimControlServer();
    SimControlServer(const SimControlServer&) = delete;
    SimControlServer& operator=(const SimControlServer&) = delete;

    // One request to its reply. A request without control bytes but tabs and
    // line breaks is read in text format and answered in text format, unless
    // only its binary form parses; any other request is read and answered in
    // binary. A request that does not parse gets `ok: false` and the reason.
    template <typename Request, typename Reply>
    static std::vector<uint8_t> Answer(const uint8_t* data, size_t length, Reply (*apply)(const Request&))
    {
        Request request;
        const Reading reading = Read(data, length, &request);
        Reply reply;
        if (reading.error.empty()) {
            reply = apply(request);
        } else {
            reply.set_ok(false);
            reply.set_error(reading.error);
        }
        return Write(reply, reading.text);
    }

private:
    struct Reading {
        bool text = false;
        // Why the request does not parse; empty when it does.
        std::string error;
    };

    static Reading Read(const uint8_t* data, size_t length, google::protobuf::Message* request);
    static std::vector<uint8_t> Write(const google::protobuf::Message& reply, bool text);

    Answerer answerer;
    PortServer server;
    RunLoop loop;
    std::thread listener;
};

} // namespace sim

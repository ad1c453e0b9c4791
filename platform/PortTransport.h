// Named request/reply ports between the processes of one user: the layer that
// the service's message ports stand on. Sends one request to a named port and
// collects its reply; PortServer is the serving side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class PortStatus {
    Ok, // reply header received (with or without reply data)
    NoServer, // nobody serves the name
    TimedOut, // sending or receiving took longer than its time-out
    PeerRefused, // the other end belongs to another user
    TooLarge, // a length above PortTransport::kMaxLength
    Failed, // anything else: a broken connection, a malformed reply, a bad argument
};

class PortTransport {
public:
    using Milliseconds = std::chrono::milliseconds;

    // Requests and replies longer than this are refused (256 MiB).
    static constexpr uint32_t kMaxLength = 256u * 1024u * 1024u;
    // Room for the abstract socket name after its leading NUL byte.
    static constexpr size_t kMaxAddressLength = 107;

    // Time-outs of both sides; 30 s each unless shortened (by tests).
    static void SetTimeouts(Milliseconds send, Milliseconds receive);
    static Milliseconds SendTimeout();
    static Milliseconds ReceiveTimeout();

    // QVX_PORT_NAMESPACE when set and not empty, else "".
    static std::string ExplicitNamespace();
    // The socket name of `portName` without its leading NUL byte:
    // "qvx/<namespace>/<portName>", or "qvx/sha256/<hex digest of that>" when longer
    // than kMaxAddressLength. The namespace defaults to the user id in decimal.
    static std::string Address(const std::string& portName);

    // True when a server holds `portName` (it sees a connection that sends nothing).
    static bool IsServed(const std::string& portName);

    // One request to `portName`. On Ok, `reply` holds the reply data, or stays
    // as the caller set it when the server had none.
    static PortStatus Request(const std::string& portName, int32_t messageId, const uint8_t* data,
        size_t length, std::optional<std::vector<uint8_t>>* reply);
    // The same, all of it (connecting, sending and the reply) within `limit`,
    // for senders that must never be held for the full time-outs. `*sentWhole`
    // (when given) tells whether the request reached the server whole and the
    // server kept it: answered, or still holding the connection when the time
    // ran out. A server that closed without answering may not have read it.
    static PortStatus Request(const std::string& portName, int32_t messageId, const uint8_t* data,
        size_t length, std::optional<std::vector<uint8_t>>* reply, Milliseconds limit,
        bool* sentWhole = nullptr);
};

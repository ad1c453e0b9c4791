#include "platform/PortServer.h"

#include "platform/PortTransport.h"
#include "platform/PortWire.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

using PortWire::Clock;
using PortWire::IoResult;

struct Request {
    uint32_t messageId = 0;
    std::vector<uint8_t> data;
};

// A length above the cap closes the connection before anything is allocated for it.
bool ReadRequest(int fd, int interruptFd, Request* request)
{
    Clock::time_point deadline = Clock::now() + PortTransport::ReceiveTimeout();
    PortWire::Header header{};
    if (PortWire::ReadAll(fd, header.data(), header.size(), deadline, interruptFd) != IoResult::Done)
        return false;
    uint32_t length = 0;
    PortWire::DecodeHeader(header, &request->messageId, &length);
    if (length > PortTransport::kMaxLength)
        return false;
    request->data.resize(length);
    return PortWire::ReadAll(fd, request->data.data(), length, deadline, interruptFd) == IoResult::Done;
}

void WriteReply(int fd, int interruptFd, const std::optional<std::vector<uint8_t>>& reply)
{
    Clock::time_point deadline = Clock::now() + PortTransport::SendTimeout();
    size_t length = reply ? reply->size() : 0;
    if (length > PortTransport::kMaxLength)
        return;
    PortWire::Header header = PortWire::EncodeHeader(reply ? 1 : 0, uint32_t(length));
    if (PortWire::WriteAll(fd, header.data(), header.size(), deadline, interruptFd) != IoResult::Done)
        return;
    if (length > 0)
        PortWire::WriteAll(fd, reply->data(), length, deadline, interruptFd);
}

} // namespace

bool PortServer::Claim(const std::string& portName)
{
    listener.Close();
    if (portName.empty())
        return false;
    UniqueFd candidate(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!candidate)
        return false;
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    // Binding is the claim: it fails with EADDRINUSE while another server lives.
    if (bind(candidate.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return false;
    if (listen(candidate.Get(), SOMAXCONN) != 0)
        return false;
    listener = std::move(candidate);
    return true;
}

void PortServer::ServeOne(const Callout& callout, int interruptFd) const
{
    if (!listener)
        return;
    UniqueFd connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection)
        return;
    // Abstract names carry no permissions: this check keeps other users out.
    uid_t peer = 0;
    if (!PortWire::PeerUid(connection.Get(), &peer) || peer != geteuid())
        return;
    Request request;
    if (!ReadRequest(connection.Get(), interruptFd, &request))
        return;
    std::optional<std::vector<uint8_t>> reply;
    if (callout)
        reply = callout(int32_t(request.messageId), request.data.data(), request.data.size());
    WriteReply(connection.Get(), interruptFd, reply);
}

// A reply that a port's callout leaves for later (PortServer::ReplyLater), so
// that the server answers the requests after it meanwhile. It is sent once,
// from any thread; one let go unsent closes its exchange, so the peer is never
// left waiting for it. Move-only; empty when taken outside a callout. Whoever
// takes it owns it.
#pragma once

#include "platform/Mutex.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class PendingReply {
public:
    // The reply data, or nullopt for "no reply data".
    using Reply = std::optional<std::vector<uint8_t>>;

    // Where the replies to one server's exchanges wait for its listener;
    // shared with the pending replies, which may outlive the server.
    class Mailbox {
    public:
        struct Posted {
            uint64_t exchange = 0;
            // The exchange ends without a reply.
            bool close = false;
            Reply reply;
        };

        // Null when the system gives no event descriptor.
        static std::shared_ptr<Mailbox> Make();
        explicit Mailbox(UniqueFd event);
        Mailbox(const Mailbox&) = delete;
        Mailbox& operator=(const Mailbox&) = delete;

        // Readable while something was posted and not yet taken.
        int Fd() const { return event.Get(); }
        void Post(Posted posted) EXCLUDES(mutex);
        std::vector<Posted> Take() EXCLUDES(mutex);

    private:
        const UniqueFd event;
        Mutex mutex;
        std::vector<Posted> posted GUARDED_BY(mutex);
    };

    PendingReply() = default;
    PendingReply(std::shared_ptr<Mailbox> mailbox, uint64_t exchange);
    PendingReply(PendingReply&& other) noexcept = default;
    PendingReply& operator=(PendingReply&& other) noexcept;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply();

    explicit operator bool() const { return mailbox != nullptr; }
    // Answers the exchange; nothing happens once it was answered, or when empty.
    void Send(Reply reply);

private:
    void Close();

    std::shared_ptr<Mailbox> mailbox;
    uint64_t exchange = 0;
};

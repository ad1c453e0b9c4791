/*
 * Carries late replies from whichever thread sends them to a server, through a list under a mutex
 * and an eventfd that signals it. A PendingReply posts at most once, either the reply given to
 * Send or a close when it is destroyed or assigned over, because posting empties its mailbox
 * pointer.
 */
#include "platform/PendingReply.h"

#include <new>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

std::shared_ptr<PendingReply::Mailbox> PendingReply::Mailbox::Make()
{
    UniqueFd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event)
        return nullptr;
    return std::make_shared<Mailbox>(std::move(event));
}

PendingReply::Mailbox::Mailbox(UniqueFd event_)
    : event(std::move(event_))
{}

void PendingReply::Mailbox::Post(Posted post)
{
    {
        ScopedLock lock(mutex);
        posted.push_back(std::move(post));
    }
    // Signalled after the push, so that a reader woken by it finds the post in the list.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(event.Get(), &one, sizeof one);
}

std::vector<PendingReply::Mailbox::Posted> PendingReply::Mailbox::Take()
{
    // Cleared before the list is taken: a post after it makes the descriptor readable again.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(event.Get(), &count, sizeof count);
    ScopedLock lock(mutex);
    return std::exchange(posted, {});
}

PendingReply::PendingReply(std::shared_ptr<Mailbox> mailbox_, uint64_t exchange_)
    : mailbox(std::move(mailbox_))
    , exchange(exchange_)
{}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept
{
    if (this != &other) {
        // The exchange held until now is closed first; overwriting its mailbox pointer would leave
        // that peer without an answer.
        Close();
        mailbox = std::move(other.mailbox);
        exchange = other.exchange;
    }
    return *this;
}

PendingReply::~PendingReply()
{
    Close();
}

void PendingReply::Send(Reply reply)
{
    if (mailbox)
        std::exchange(mailbox, nullptr)->Post({exchange, false, std::move(reply)});
}

void PendingReply::Close()
{
    if (!mailbox)
        return;
    try {
        std::exchange(mailbox, nullptr)->Post({exchange, true, std::nullopt});
    } catch (const std::bad_alloc&) {
        // Called from destructors; the peer's own time-out ends its wait.
    }
}

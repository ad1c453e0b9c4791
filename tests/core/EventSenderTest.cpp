#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvxtest::WaitUntil;

// What the tests watch: the notices that arrive, and what the events and the sender did.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::atomic<int> deleted{0};

    void Add(const std::string& entry)
    {
        std::scoped_lock lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> Entries()
    {
        std::scoped_lock lock(mutex);
        return entries;
    }
    size_t Count(const std::string& entry)
    {
        std::scoped_lock lock(mutex);
        return size_t(std::count(entries.begin(), entries.end(), entry));
    }
};

class NoticeEvent : public Event {
public:
    NoticeEvent(Journal& journalRef, std::string textValue, bool retryValue = false,
        std::atomic<bool>* holdValue = nullptr)
        : journal(journalRef)
        , text(std::move(textValue))
        , retry(retryValue)
        , hold(holdValue)
    {}
    ~NoticeEvent() override { ++journal.deleted; }

    void Send() override
    {
        if (hold != nullptr)
            journal.Add("in hand " + text);
        while (hold != nullptr && !*hold)
            std::this_thread::sleep_for(1ms);
        qvxapi::APICommand command;
        command.set_command_type(qvxapi::APICommand::CAMERA_EVENT);
        command.set_log_message(text);
        bool sent = SendCommand(command, PortName(PortKind::kCameraEvent), retry);
        journal.Add(std::string(sent ? "sent " : "failed ") + text);
    }

private:
    Journal& journal;
    std::string text;
    bool retry;
    std::atomic<bool>* hold;
};

// Serves the CameraEvent port and notes the log_message of every command that arrives.
class EventPeer {
public:
    explicit EventPeer(Journal& journal)
    {
        port.SetLocalName(PortName(PortKind::kCameraEvent));
        port.Listen([&journal](int32_t, const uint8_t* data, size_t length) {
            qvxapi::APICommand command;
            ParseMessage(command, data, length);
            journal.Add("peer " + command.log_message());
            qvxapi::APIResponse response;
            response.set_response_code(qvxapi::APIResponse::SUCCESS);
            return std::optional(SerializeMessage(response));
        });
        EXPECT_TRUE(WaitUntilServed(port.LocalName(), 2s));
    }

private:
    MessagePort port;
};

// Notes every sleep and sleeps a millisecond, so the sender never spins.
EventSender::Sleep NotingSleep(Journal& journal, const std::string& label = "sleep")
{
    return [&journal, label](int32_t ms) {
        journal.Add(label + " " + std::to_string(ms));
        std::this_thread::sleep_for(1ms);
    };
}

class EventSenderTest : public testing::Test {
protected:
    void SetUp() override
    {
        GlobalSettings::SetHeadlessMode(false);
        Event::SetRetrySleep(NotingSleep(journal, "retry"));
    }
    void TearDown() override { Event::SetRetrySleep({}); }

    Journal journal;
};

TEST_F(EventSenderTest, SendsEventsInQueueOrderWithTenMsAfterEach)
{
    EventPeer peer(journal);
    {
        EventSender sender(NotingSleep(journal));
        std::thread other([&] { sender.Enqueue(std::make_unique<NoticeEvent>(journal, "1")); });
        other.join();
        for (const char* text : {"2", "3"})
            sender.Enqueue(std::make_unique<NoticeEvent>(journal, text));
        ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 3; }));
    }
    std::vector<std::string> order;
    for (const std::string& entry : journal.Entries())
        if (entry != "sleep 250")
            order.push_back(entry);
    EXPECT_EQ(order,
        (std::vector<std::string>{
            "peer 1", "sent 1", "sleep 10", "peer 2", "sent 2", "sleep 10", "peer 3", "sent 3", "sleep 10"}));
}

TEST_F(EventSenderTest, NothingIsSentOrTriedWhileHeadless)
{
    EventPeer peer(journal);
    GlobalSettings::SetHeadlessMode(true);
    {
        EventSender sender(NotingSleep(journal));
        sender.Enqueue(std::make_unique<NoticeEvent>(journal, "a", true));
        sender.Enqueue(std::make_unique<NoticeEvent>(journal, "b"));
        ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 2; }));
    }
    EXPECT_EQ(journal.Count("failed a"), 1u);
    EXPECT_EQ(journal.Count("failed b"), 1u);
    EXPECT_EQ(journal.Count("peer a") + journal.Count("peer b"), 0u);
    EXPECT_EQ(journal.Count("retry 250"), 0u);
    EXPECT_EQ(journal.Count("sleep 10"), 2u);
}

// Camera events try 20 times, the others once; each failed try is followed by 250 ms.
TEST_F(EventSenderTest, UnservedPortIsTriedTwentyTimesWithRetryElseOnce)
{
    struct Case {
        bool retry;
        size_t sleeps;
    };
    for (Case c : {Case{true, 20}, Case{false, 1}}) {
        journal.entries.clear();
        NoticeEvent event(journal, "x", c.retry);
        event.Send();
        EXPECT_EQ(journal.Count("failed x"), 1u);
        EXPECT_EQ(journal.Count("retry 250"), c.sleeps) << "retry " << c.retry;
        EXPECT_EQ(journal.Entries().back(), "failed x");
        EXPECT_EQ(journal.Entries()[journal.Entries().size() - 2], "retry 250") << "also after the last try";
    }
}

TEST_F(EventSenderTest, DeliveredFirstTryDoesNotSleep)
{
    EventPeer peer(journal);
    NoticeEvent event(journal, "y", true);
    event.Send();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"peer y", "sent y"}));
}

TEST_F(EventSenderTest, ClearDeletesQueuedEventsUnsentButNotTheOneInHand)
{
    EventPeer peer(journal);
    std::atomic<bool> release{false};
    EventSender sender(NotingSleep(journal));
    sender.Enqueue(std::make_unique<NoticeEvent>(journal, "held", false, &release));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand held") == 1; }));
    for (int i = 0; i < 10; ++i)
        sender.Enqueue(std::make_unique<NoticeEvent>(journal, "queued"));
    sender.Clear();
    EXPECT_EQ(journal.deleted, 10);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 11; }));
    EXPECT_EQ(journal.Count("sent held"), 1u);
    EXPECT_EQ(journal.Count("peer queued"), 0u);
}

TEST_F(EventSenderTest, DestructionDeletesQueuedEventsUnsent)
{
    EventPeer peer(journal);
    std::atomic<bool> release{false};
    auto sender = std::make_unique<EventSender>(NotingSleep(journal));
    sender->Enqueue(std::make_unique<NoticeEvent>(journal, "held", false, &release));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand held") == 1; }));
    for (int i = 0; i < 3; ++i)
        sender->Enqueue(std::make_unique<NoticeEvent>(journal, "queued"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    sender.reset();
    releaser.join();
    EXPECT_EQ(journal.deleted, 4);
    EXPECT_EQ(journal.Count("sent held"), 1u);
    EXPECT_EQ(journal.Count("peer queued"), 0u);
}

} // namespace

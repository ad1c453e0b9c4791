/*
 * Drives an EventSender, whose own thread takes queued events one at a time and calls Send, and
 * checks order, retries, merging, dropping and clean-up. The events, the peer and the sleep
 * functions all write into one Journal, which therefore has to outlive them. To control the queue,
 * a test first sends an event that waits on an atomic flag, waits for its "in hand" entry, fills
 * the queue behind it and then sets the flag. Waiting for the journal's count of deleted events
 * tells when the sender is done with them.
 */
#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"
#include "tests/support/LogReader.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvxtest::WaitUntil;

// What the tests watch: the notices that arrive, and what the events and the sender did.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    // Counts destroyed events, sent or not. An event in hand is destroyed only after its Send has
    // ended, so a test that waits for this number can then rely on the "sent" and "failed"
    // entries.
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

    // Notes one "sent" or "failed", however many tries SendCommand makes. With a hold flag it
    // first notes "in hand" and then keeps the sender's thread here until the flag is set, so
    // nothing more leaves the queue meanwhile.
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

// A notice about one object that answers every later event of its object the same way.
class ObjectEvent final : public NoticeEvent {
public:
    ObjectEvent(Journal& journalRef, std::string textValue, std::string keyValue, Merge answerValue,
        Drop dropValue = Drop::AsNotice, std::atomic<bool>* holdValue = nullptr)
        : NoticeEvent(journalRef, std::move(textValue), false, holdValue)
        , key(std::move(keyValue))
        , answer(answerValue)
        , drop(dropValue)
    {}

    // An event with an empty key belongs to no object and is not merged.
    std::string ObjectKey() const override { return key; }
    // The waiting event is asked about the later one. In the tests below, Replaced deletes the
    // waiting event, Cancelled deletes both and KeepBoth leaves both.
    Merge MergeWith(Event&) const override { return answer; }
    Drop GetDrop() const override { return drop; }

private:
    std::string key;
    Merge answer;
    Drop drop;
};

// A notice whose sending throws, as a reaction that fails half way would.
class ThrowingEvent final : public NoticeEvent {
public:
    using NoticeEvent::NoticeEvent;
    // Throws before anything is noted, so the journal shows only the deletion.
    void Send() override { throw std::runtime_error("the reaction failed"); }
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
        // Without this wait an event could be tried before the port is served, and would then fail
        // or add retry entries.
        EXPECT_TRUE(WaitUntilServed(port.LocalName(), 2s));
    }

private:
    MessagePort port;
};

// Notes every sleep and sleeps a millisecond, so the sender never spins.
EventSender::Sleep NotingSleep(Journal& journal, const std::string& label = "sleep")
{
    // The label is captured by copy because the returned function outlives this call; the journal
    // is captured by reference and must outlive the function. The requested time is only noted,
    // which keeps twenty retries of 250 ms short.
    return [&journal, label](int32_t ms) {
        journal.Add(label + " " + std::to_string(ms));
        std::this_thread::sleep_for(1ms);
    };
}

// The texts that reached the peer, in order.
std::vector<std::string> Delivered(Journal& journal)
{
    std::vector<std::string> delivered;
    for (const std::string& entry : journal.Entries()) {
        if (entry.rfind("peer ", 0) == 0)
            delivered.push_back(entry.substr(5));
    }
    return delivered;
}

// The 4 in the text is the bound given to the sender in the test that uses it; the two must change
// together.
const std::string kDropWarning = "EventSender::Enqueue: more than 4 events waiting, dropping the oldest";

class EventSenderTest : public testing::Test {
protected:
    // Headless mode is global and one test leaves it on, so it is switched off before each test.
    void SetUp() override
    {
        GlobalSettings::SetHeadlessMode(false);
        Event::SetRetrySleep(NotingSleep(journal, "retry"));
    }
    // The retry sleep is shared by all events and refers to this fixture's journal, so it must be
    // taken out before the journal is destroyed.
    void TearDown() override { Event::SetRetrySleep({}); }

    Journal journal;
};

TEST_F(EventSenderTest, SendsEventsInQueueOrderWithTenMsAfterEach)
{
    EventPeer peer(journal);
    {
        EventSender sender(NotingSleep(journal));
        // The first event comes from another thread, which is joined before the rest are queued so
        // that the expected order is fixed.
        std::thread other([&] { sender.Enqueue(std::make_unique<NoticeEvent>(journal, "1")); });
        other.join();
        for (const char* text : {"2", "3"})
            sender.Enqueue(std::make_unique<NoticeEvent>(journal, text));
        ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 3; }));
    }
    // The sender's destructor has waited for its thread by now, so no more entries arrive. Its
    // sleeps of 250 ms are left out because the test fixes neither their number nor their place.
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
        // This event asks for retries, yet no "retry 250" may appear: headless mode ends the
        // sending before a first try.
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
        // The pause follows the last try too, so 20 tries ask for 20 x 250 = 5000 ms before the
        // event is given up.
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
    // The peer's entry comes first because SendCommand reports success only after the peer has
    // answered.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"peer y", "sent y"}));
}

TEST_F(EventSenderTest, ClearDeletesQueuedEventsUnsentButNotTheOneInHand)
{
    EventPeer peer(journal);
    // Declared before the sender and so destroyed after it: the event in hand reads the flag
    // through a pointer, and the sender's destructor waits for that event.
    std::atomic<bool> release{false};
    EventSender sender(NotingSleep(journal));
    sender.Enqueue(std::make_unique<NoticeEvent>(journal, "held", false, &release));
    // This entry shows that the event has left the queue; without the wait, Clear could delete it
    // too.
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand held") == 1; }));
    for (int i = 0; i < 10; ++i)
        sender.Enqueue(std::make_unique<NoticeEvent>(journal, "queued"));
    sender.Clear();
    // Checked without waiting, because Clear has deleted the ten queued events by the time it
    // returns.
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
    // The destructor waits for the event in hand, so the flag has to be set from another thread
    // while reset is running.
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

namespace {

using Merge = Event::Merge;
using Drop = Event::Drop;

// A later event stands at its own place, so what is delivered keeps the order
// of the Enqueue calls; only an undelivered event merges, and only with the
// newest undelivered one of its object.
TEST_F(EventSenderTest, UndeliveredEventsOfOneObjectMergeAndTheRestKeepTheirOrder)
{
    EventPeer peer(journal);
    std::atomic<bool> release{false};
    EventSender sender(NotingSleep(journal), EventSender::kMaxQueuedEvents, 0);
    // It shares the key "a" and would answer Cancelled, but it is already in hand, so a1 must not
    // be merged with it.
    sender.Enqueue(
        std::make_unique<ObjectEvent>(journal, "h", "a", Merge::Cancelled, Drop::AsNotice, &release));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h") == 1; }));
    struct Queued {
        const char* text;
        const char* key;
        Merge answer; // to the next event of its object
    };
    // a1 gives way to a2, which is sent after b1, at its own place. c1 and c2 cancel each other.
    // e3 is compared with e2 alone, the newest of its object, so e2 goes and e1 stays. Of the
    // twelve events with h, four are merged away and eight delivered.
    const Queued sequence[] = {
        {"a1", "a", Merge::Replaced},
        {"b1", "b", Merge::KeepBoth},
        {"a2", "a", Merge::KeepBoth},
        {"c1", "c", Merge::Cancelled},
        {"c2", "c", Merge::KeepBoth},
        {"e1", "e", Merge::KeepBoth},
        {"e2", "e", Merge::Replaced},
        {"e3", "e", Merge::KeepBoth},
        {"x1", "", Merge::Cancelled},
        {"x2", "", Merge::Cancelled},
        {"b2", "b", Merge::KeepBoth},
    };
    for (const Queued& queued : sequence)
        sender.Enqueue(std::make_unique<ObjectEvent>(journal, queued.text, queued.key, queued.answer));
    EXPECT_EQ(journal.deleted, 4) << "a1, c1, c2 and e2 at once";
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 12; }));
    EXPECT_EQ(Delivered(journal), (std::vector<std::string>{"h", "b1", "a2", "e1", "e3", "x1", "x2", "b2"}));
}

// A peer that takes its events, even late, is told every one: merging starts
// only in a backlog.
TEST_F(EventSenderTest, BelowABacklogEveryEventIsDelivered)
{
    EventPeer peer(journal);
    std::atomic<bool> release{false};
    EventSender sender(NotingSleep(journal), EventSender::kMaxQueuedEvents, 3);
    sender.Enqueue(std::make_unique<NoticeEvent>(journal, "h", false, &release));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h") == 1; }));
    // c1 would answer Cancelled, but c2 arrives with only one event waiting, below the threshold
    // of 3, so both stay.
    for (const char* text : {"c1", "c2"})
        sender.Enqueue(std::make_unique<ObjectEvent>(journal, text, "c", Merge::Cancelled));
    sender.Enqueue(std::make_unique<ObjectEvent>(journal, "x1", "", Merge::KeepBoth));
    EXPECT_EQ(journal.deleted, 0);
    // Three wait: the next one of c merges.
    sender.Enqueue(std::make_unique<ObjectEvent>(journal, "c3", "c", Merge::KeepBoth));
    // c3 meets c2, the newest of its object, whose answer is Cancelled: both go, and c1 is still
    // delivered.
    EXPECT_EQ(journal.deleted, 2);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 5; }));
    EXPECT_EQ(Delivered(journal), (std::vector<std::string>{"h", "c1", "x1"}));
}

// Notices go first, then reactions a peer can repeat; the others stay even
// past the bound. What stays is delivered in order.
TEST_F(EventSenderTest, PastTheBoundTheOldestThatMayGoGoNoticesFirst)
{
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    EventPeer peer(journal);
    std::atomic<bool> release{false};
    EventSender sender(NotingSleep(journal), 3);
    sender.Enqueue(std::make_unique<NoticeEvent>(journal, "h", false, &release));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h") == 1; }));
    // The bound is 3. repeatable2 is the fourth to wait, so notice1 goes, although repeatable1 is
    // older. In the end both notices and both repeatable events are gone, and the four marked
    // Never stay, one past the bound.
    const std::pair<const char*, Drop> sequence[] = {
        {"never1", Drop::Never},
        {"repeatable1", Drop::AsRepeatable},
        {"notice1", Drop::AsNotice},
        {"repeatable2", Drop::AsRepeatable},
        {"notice2", Drop::AsNotice},
        {"never2", Drop::Never},
        {"never3", Drop::Never},
        {"never4", Drop::Never},
    };
    for (const auto& [text, drop] : sequence)
        sender.Enqueue(std::make_unique<ObjectEvent>(journal, text, "", Merge::KeepBoth, drop));
    EXPECT_EQ(journal.deleted, 4);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 9; }));
    EXPECT_EQ(Delivered(journal), (std::vector<std::string>{"h", "never1", "never2", "never3", "never4"}));
    EXPECT_EQ(qvxtest::LogReader::Count(
                  log.NewTexts(), "EventSender::Enqueue: more than 3 events waiting, dropping the oldest"),
        1u);
}

// A flood against a peer that takes an event now and then is one episode:
// it ends only once the queue has drained to half the bound.
TEST_F(EventSenderTest, OneWarningPerEpisodeOfDropping)
{
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    EventPeer peer(journal);
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    std::atomic<bool> third{false};
    EventSender sender(NotingSleep(journal), 4);
    // An event with a hold flag is marked Never, so that the flood cannot drop it before the
    // sender takes it in hand.
    const auto enqueue = [&](const std::string& text, std::atomic<bool>* hold = nullptr) {
        sender.Enqueue(std::make_unique<ObjectEvent>(
            journal, text, "", Merge::KeepBoth, hold != nullptr ? Drop::Never : Drop::AsNotice, hold));
    };
    // Each call uses up the new log lines, so a count covers only what was logged since the
    // previous call.
    const auto warnings = [&] { return qvxtest::LogReader::Count(log.NewTexts(), kDropWarning); };

    enqueue("h1", &first);
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h1") == 1; }));
    enqueue("h2", &second);
    // h2 and four notices make five, one above the bound of 4, so n1 is dropped and the episode
    // begins.
    for (const char* text : {"n1", "n2", "n3", "n4"})
        enqueue(text);
    EXPECT_EQ(warnings(), 1u);
    // One taken out leaves three: more than half of four, still the same episode.
    first = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h2") == 1; }));
    // n2, n3 and n4 still wait; n5 makes four and n6 five, so n2 is dropped without a second
    // warning.
    for (const char* text : {"n5", "n6"})
        enqueue(text);
    EXPECT_EQ(warnings(), 0u);
    second = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 8; }));
    EXPECT_EQ(Delivered(journal), (std::vector<std::string>{"h1", "h2", "n3", "n4", "n5", "n6"}));

    // The queue has run empty, which ended the episode, so dropping m1 when m5 arrives warns
    // again.
    enqueue("h3", &third);
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("in hand h3") == 1; }));
    for (const char* text : {"m1", "m2", "m3", "m4", "m5"})
        enqueue(text);
    EXPECT_EQ(warnings(), 1u);
    // Without this the sender's destructor would wait for h3 forever.
    third = true;
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 14; }));
}

} // namespace

// A throw out of one event's sending costs that event alone: the sender's
// thread logs it and goes on with the next, instead of ending the service.
TEST_F(EventSenderTest, AnEventThatThrowsIsLoggedAndTheNextIsStillSent)
{
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    EventPeer peer(journal);
    {
        EventSender sender(NotingSleep(journal));
        sender.Enqueue(std::make_unique<ThrowingEvent>(journal, "broken"));
        sender.Enqueue(std::make_unique<NoticeEvent>(journal, "after"));
        // The event that threw is deleted as well, so both are counted.
        ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 2; }));
    }
    EXPECT_EQ(Delivered(journal), (std::vector<std::string>{"after"}));
    EXPECT_EQ(qvxtest::LogReader::Count(log.NewTexts(), "EventSender::Run: the reaction failed"), 1u);
}

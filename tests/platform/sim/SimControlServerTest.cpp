/*
 * Checks that a control server answers text-format requests in text and other bytes in binary, and
 * that it holds its port name from construction to destruction. Requests pass through Answer,
 * which gives the bytes to SimControlServer::Answer with Echo as the handler; Echo copies name and
 * count back, so a reply shows what was parsed. The first test calls Answer directly, with no
 * port; the second hands it to a live server and reaches that through SimControlSender.
 */
#include "platform/sim/SimControlServer.h"
#include "platform/PortTransport.h"
#include "platform/sim/SimControlSender.h"
#include "tests/platform/sim/SimTestControl.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using sim::SimControlSender;
using sim::SimControlServer;

namespace {

// Sets ok whatever it is given, so a reply with ok false comes from SimControlServer::Answer
// itself.
simtest::Reply Echo(const simtest::Request& request)
{
    simtest::Reply reply;
    reply.set_ok(true);
    reply.set_name(request.name());
    reply.set_count(request.count());
    return reply;
}

std::vector<uint8_t> Answer(const uint8_t* data, size_t length)
{
    return SimControlServer::Answer(data, length, &Echo);
}

std::string Binary(const std::string& name, uint32_t count)
{
    simtest::Request request;
    request.set_name(name);
    request.set_count(count);
    return request.SerializeAsString();
}

const std::string kPort = "simtest.Control";

} // namespace

TEST(SimControlServer, TextIsAnsweredInTextAndAnythingElseInBinary)
{
    // With 32 letters the length byte is 0x20, a space, and the key 0A reads as a newline. The
    // string must outlive the table, which keeps a pointer into it.
    const std::string thirtyTwo(32, 'x');
    const struct {
        const char* what;
        std::string request;
        bool textReply;
        bool ok;
        // The name when ok, otherwise the start of the error. `name: ` is six characters long, so
        // its error is at column 7.
        const char* said;
    } cases[] = {
        {"text", "name: \"Desk\" count: 2", true, true, "Desk"},
        {"text in UTF-8", "name: \"Café Cam™\"", true, true, "Café Cam™"},
        {"empty", "", true, true, ""},
        {"text that does not parse", "name: ", true, false, "the request does not parse: line 1 column 7"},
        {"binary", Binary("Desk", 2), false, true, "Desk"},
        // 0A 20 and 32 letters: no control byte, yet only the binary form parses.
        {"binary that looks like text", Binary(thirtyTwo, 0), false, true, thirtyTwo.c_str()},
        {"binary that does not parse", std::string("\x0A\xFF\x01", 3), false, false,
            "the request does not parse"},
        {"a delete byte", "name: \"a\x7F\"", false, false, "the request does not parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> answer
            = Answer(reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size());
        simtest::Reply reply;
        if (c.textReply)
            ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
                std::string(answer.begin(), answer.end()), &reply));
        else
            ASSERT_TRUE(reply.ParseFromArray(answer.data(), int(answer.size())));
        EXPECT_EQ(reply.ok(), c.ok) << reply.error();
        EXPECT_EQ(c.ok ? reply.name() : reply.error().substr(0, std::string(c.said).size()), c.said);
    }
}

TEST(SimControlServer, ServesItsNameUntilDestroyedAndASecondServerStaysSilent)
{
    simtest::Request request;
    request.set_name("Desk");
    simtest::Reply reply;
    EXPECT_FALSE(SimControlSender::Request(kPort, request, &reply));
    {
        SimControlServer first(kPort, Answer);
        // The name is served as soon as the server is made.
        ASSERT_TRUE(PortTransport::IsServed(kPort));
        // These two bytes are no valid message: 'n' is 0x6E, a key of wire type 6, which protobuf
        // does not have. A reply naming Desk therefore came from the first server.
        const SimControlServer second(kPort, [](const uint8_t*, size_t) {
            return std::vector<uint8_t>{'n', 'o'};
        });
        ASSERT_TRUE(SimControlSender::Request(kPort, request, &reply));
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.name(), "Desk");

        std::string text;
        ASSERT_TRUE(SimControlSender::RequestText(kPort, "count: 3", &text));
        // The request gave no name, and the empty one is left out of the text.
        EXPECT_EQ(text, "ok: true\ncount: 3\n");
    }
    EXPECT_FALSE(PortTransport::IsServed(kPort));
    std::string text;
    EXPECT_FALSE(SimControlSender::RequestText(kPort, "count: 3", &text));
}

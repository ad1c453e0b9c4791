/*
 * Checks a ring of ten frame slots in a shared memory object, by looking at the object through
 * separate descriptors beside the class under test. The object starts with five 32-bit integers,
 * 20 bytes in all: index of the newest frame (-1 for none), width, height, bytes per pixel and
 * frame size; the slots follow. A writer calls Create and then copies frames in or draws them in
 * place, and the header names a frame only once its bytes are there. A reader calls Open, which
 * checks the header against the object, and then ReadFrame. The object's name goes away with the
 * writer, not with a reader.
 */
#include "core/SharedMemFrameChannel.h"
#include "platform/UniqueFd.h"
#include "tests/support/FileModes.h"
#include "tests/support/TestEnvironment.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace {

// A 4 x 4 picture of 4 bytes per pixel has 64 bytes, so an object made with it is 20 + 10 x 64 =
// 660 bytes long.
constexpr int32_t kSide = 4;
constexpr int32_t kFrameSize = kSide * kSide * 4;

// The whole object as another process sees it.
std::vector<int32_t> Header(const std::string& name)
{
    // A missing object is recorded as a failure and leaves five zeros, so the caller can still
    // index the result.
    UniqueFd fd(shm_open(name.c_str(), O_RDONLY, 0));
    std::vector<int32_t> header(5, 0);
    EXPECT_TRUE(bool(fd)) << name;
    if (fd) {
        EXPECT_EQ(pread(fd.Get(), header.data(), 20, 0), 20);
    }
    return header;
}

std::vector<uint8_t> Slot(const std::string& name, int32_t slot, int32_t frameSize)
{
    UniqueFd fd(shm_open(name.c_str(), O_RDONLY, 0));
    std::vector<uint8_t> bytes(size_t(frameSize), 0);
    // The slots start after the 20 header bytes: with 64-byte frames slot 1 begins at 84. The cast
    // to off_t widens the product before it is multiplied.
    EXPECT_EQ(pread(fd.Get(), bytes.data(), bytes.size(), 20 + off_t(slot) * frameSize), frameSize);
    return bytes;
}

std::vector<uint8_t> Frame(uint8_t value)
{
    return std::vector<uint8_t>(kFrameSize, value);
}

// A raw object with the given header and length, as a foreign or broken writer leaves it.
void MakeRawObject(const std::string& name, std::vector<int32_t> header, off_t length)
{
    // An older object of this name would keep its mode and contents, so it goes first.
    shm_unlink(name.c_str());
    UniqueFd fd(shm_open(name.c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(bool(fd));
    ASSERT_EQ(ftruncate(fd.Get(), length), 0);
    // No more than the object's length is written, because a longer write could grow it again: of
    // a 20-byte header, an object of 12 bytes gets the first three fields.
    size_t bytes = std::min(header.size() * 4, size_t(length));
    ASSERT_EQ(pwrite(fd.Get(), header.data(), bytes, 0), ssize_t(bytes));
}

// Reaches the inherited write counter, so that the wrap of the index can be tested without two
// billion writes.
class WrappingChannel : public SharedMemFrameChannel {
public:
    void SetNextIndex(int32_t index) { writeCount = index; }
};

TEST(SharedMemFrameChannelTest, ObjectNameCarriesThePortNamespace)
{
    EXPECT_EQ(
        SharedMemFrameChannel::ObjectName(3), "/" + qvxtest::PortNamespace() + ".VGF2aW1vU2hhcmVkRnJhbWVz3");
}

TEST(SharedMemFrameChannelTest, CreateMakesPrivateObjectWithEmptyHeader)
{
    SharedMemFrameChannel channel;
    const int32_t frameSize = 1280 * 720 * 4;
    ASSERT_TRUE(channel.Create(3, 1280, 720, 4, frameSize));
    const std::string name = SharedMemFrameChannel::ObjectName(3);
    UniqueFd fd(shm_open(name.c_str(), O_RDONLY, 0));
    struct stat status {};
    ASSERT_EQ(fstat(fd.Get(), &status), 0);
    // For this format 20 + 10 x 3686400 = 36864020 bytes.
    EXPECT_EQ(status.st_size, 20 + 10 * int64_t(frameSize));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(Header(name), (std::vector<int32_t>{-1, 1280, 720, 4, frameSize}));
}

// Plug-ins of the service's user read the pictures: a umask that took the
// owner's bits away (0277: read only; 0777: nothing) left a channel they could
// not open.
TEST(SharedMemFrameChannelTest, ChannelIsOwnerReadWriteWhateverTheUmask)
{
    for (const mode_t umask : {0000, 0022, 0077, 0277, 0477, 0777}) {
        SharedMemFrameChannel channel;
        {
            // The mask lives only for the block around Create, so the checks and the reader below
            // run after its scope has ended.
            const qvxtest::UmaskScope mask(umask);
            // shm_open takes the umask's bits out of the requested mode: 0600 under 0277 would
            // leave 0400, and under 0777 nothing.
            ASSERT_TRUE(channel.Create(5, kSide, kSide, 4, kFrameSize));
        }
        char label[16];
        std::snprintf(label, sizeof label, "umask %04o", static_cast<unsigned>(umask));
        EXPECT_EQ(qvxtest::SharedMemoryPermissionBits(SharedMemFrameChannel::ObjectName(5)), 0600) << label;
        SharedMemFrameChannel reader;
        EXPECT_TRUE(reader.Open(5)) << label;
    }
}

TEST(SharedMemFrameChannelTest, FrameKGoesToSlotKMod10BeforeHeaderNamesIt)
{
    SharedMemFrameChannel channel;
    ASSERT_TRUE(channel.Create(0, kSide, kSide, 4, kFrameSize));
    // Frames 0 to 11 fill the ten slots and then go round: 10 replaces 0 in slot 0, 11 replaces 1
    // in slot 1, and slot 2 still holds frame 2.
    for (uint8_t k = 0; k < 12; ++k)
        channel.WriteFrame(Frame(k));
    const std::string name = SharedMemFrameChannel::ObjectName(0);
    EXPECT_EQ(Header(name)[0], 11);
    EXPECT_EQ(Slot(name, 1, kFrameSize), Frame(11));
    EXPECT_EQ(Slot(name, 0, kFrameSize), Frame(10));
    EXPECT_EQ(Slot(name, 2, kFrameSize), Frame(2));
}

TEST(SharedMemFrameChannelTest, AFrameDrawnInPlaceIsNamedOnlyOnceItIsPublished)
{
    WrappingChannel channel;
    ASSERT_TRUE(channel.Create(4, kSide, kSide, 4, kFrameSize));
    const std::string name = SharedMemFrameChannel::ObjectName(4);
    // Copied and drawn in place alike, around the wrap of the index.
    channel.SetNextIndex(INT32_MAX - 2);
    // The indices run through INT32_MAX - 2, INT32_MAX - 1 and INT32_MAX, then 0 to 10. The slots
    // are thus 5, 6, 7 and then 0 onwards, and the first frame after the wrap (k = 3) is one drawn
    // in place.
    for (uint8_t k = 0; k < 14; ++k) {
        // Taken before the write, because the counter moves on with it.
        const int32_t index = channel.WriteCount();
        if (k % 2 == 0) {
            channel.WriteFrame(Frame(k));
        } else {
            ASSERT_EQ(channel.NextSlotNumber(), index % 10);
            uint8_t* slot = channel.NextSlot();
            ASSERT_NE(slot, nullptr);
            std::fill(slot, slot + kFrameSize, k);
            // The slot is filled but the header still names the frame before, so a reader is not
            // sent to a picture that is half drawn.
            EXPECT_NE(Header(name)[0], index) << int(k);
            channel.PublishNext();
        }
        EXPECT_EQ(Header(name)[0], index) << int(k);
        EXPECT_EQ(Slot(name, index % 10, kFrameSize), Frame(k)) << int(k);
    }
    // Only the writer draws, and only into a channel it holds.
    SharedMemFrameChannel reader;
    ASSERT_TRUE(reader.Open(4));
    EXPECT_EQ(reader.NextSlot(), nullptr);
    channel.Close();
    EXPECT_EQ(channel.NextSlot(), nullptr);
    // Publishing on a closed channel must do nothing: the counter stays at 0, where Close has put
    // it.
    channel.PublishNext();
    EXPECT_EQ(channel.WriteCount(), 0);
}

TEST(SharedMemFrameChannelTest, ResetMakesNextFrameIndexZeroInSlotZero)
{
    SharedMemFrameChannel channel;
    ASSERT_TRUE(channel.Create(1, kSide, kSide, 4, kFrameSize));
    for (uint8_t k = 0; k < 5; ++k)
        channel.WriteFrame(Frame(k));
    // Five frames were written, so without the reset the next one would get index 5 and slot 5.
    // The format fields of the header stay.
    channel.Reset();
    const std::string name = SharedMemFrameChannel::ObjectName(1);
    EXPECT_EQ(Header(name), (std::vector<int32_t>{-1, kSide, kSide, 4, kFrameSize}));
    channel.WriteFrame(Frame(99));
    EXPECT_EQ(Header(name)[0], 0);
    EXPECT_EQ(Slot(name, 0, kFrameSize), Frame(99));
}

TEST(SharedMemFrameChannelTest, IndexWrapsFromLargestInt32ToZero)
{
    WrappingChannel channel;
    ASSERT_TRUE(channel.Create(2, kSide, kSide, 4, kFrameSize));
    // INT32_MAX is 2147483647, so its frame lies in slot 7. The next index is 0 and not a negative
    // number, which a reader would take for no frame; slots 8 and 9 are passed over at the wrap.
    channel.SetNextIndex(INT32_MAX);
    channel.WriteFrame(Frame(7));
    const std::string name = SharedMemFrameChannel::ObjectName(2);
    EXPECT_EQ(Header(name)[0], INT32_MAX);
    EXPECT_EQ(Slot(name, INT32_MAX % 10, kFrameSize), Frame(7));
    EXPECT_EQ(channel.WriteCount(), 0);
    channel.WriteFrame(Frame(8));
    EXPECT_EQ(Header(name)[0], 0);
    EXPECT_EQ(Slot(name, 0, kFrameSize), Frame(8));
}

TEST(SharedMemFrameChannelTest, CreateRefusesFormatsThatDoNotFitTheObject)
{
    SharedMemFrameChannel channel;
    // Ten slots of 400 MB overflow a 32-bit object size.
    EXPECT_FALSE(channel.Create(0, 10000, 10000, 4, 400000000));
    EXPECT_FALSE(channel.Create(0, kSide, kSide, 4, 0));
    // 65 bytes do not match 4 x 4 x 4 = 64, so the frame size must equal the product exactly.
    EXPECT_FALSE(channel.Create(0, kSide, kSide, 4, kFrameSize + 1));
    EXPECT_FALSE(channel.IsMapped());
}

TEST(SharedMemFrameChannelTest, CreateReplacesLeftoverOfEarlierRun)
{
    const std::string name = SharedMemFrameChannel::ObjectName(5);
    // The leftover is only 64 bytes long and claims a frame 42. Create must give the new length as
    // well as a fresh header.
    MakeRawObject(name, {42, 1, 1, 4, 4}, 64);
    SharedMemFrameChannel channel;
    ASSERT_TRUE(channel.Create(5, kSide, kSide, 4, kFrameSize));
    EXPECT_EQ(Header(name), (std::vector<int32_t>{-1, kSide, kSide, 4, kFrameSize}));
}

TEST(SharedMemFrameChannelTest, WriterRemovesObjectOnCloseReaderNever)
{
    const std::string name = SharedMemFrameChannel::ObjectName(6);
    auto writer = std::make_unique<SharedMemFrameChannel>();
    ASSERT_TRUE(writer->Create(6, kSide, kSide, 4, kFrameSize));
    {
        // This reader is destroyed at the end of the block; that the second one can still open the
        // object shows the name survived it.
        SharedMemFrameChannel reader;
        ASSERT_TRUE(reader.Open(6));
    }
    SharedMemFrameChannel secondReader;
    EXPECT_TRUE(secondReader.Open(6));
    // The second reader is still open here, and the name must go all the same.
    writer.reset();
    UniqueFd gone(shm_open(name.c_str(), O_RDONLY, 0));
    EXPECT_FALSE(bool(gone));
}

TEST(SharedMemFrameChannelTest, ReadFrameOnlyNewWaitsForTheNextWrite)
{
    SharedMemFrameChannel writer;
    ASSERT_TRUE(writer.Create(7, kSide, kSide, 4, kFrameSize));
    SharedMemFrameChannel reader;
    ASSERT_TRUE(reader.Open(7));
    EXPECT_EQ(reader.FrameSize(), kFrameSize);
    std::vector<uint8_t> pixels(kFrameSize);
    // The index of the last frame seen, which ReadFrame updates on success. The loop of a reader
    // hands the same variable in again.
    int32_t last = 0;
    EXPECT_FALSE(reader.ReadFrame(&last, pixels, false)) << "no frame yet";

    writer.WriteFrame(Frame(1));
    // Two writes before one read: the reader gets index 1, the newest, and never sees frame 0.
    writer.WriteFrame(Frame(2));
    EXPECT_TRUE(reader.ReadFrame(&last, pixels, true));
    EXPECT_EQ(last, 1);
    EXPECT_EQ(pixels, Frame(2));
    EXPECT_FALSE(reader.ReadFrame(&last, pixels, true));
    // Asked twice, since a refused read must not change what counts as already seen.
    EXPECT_FALSE(reader.ReadFrame(&last, pixels, true));
    // Without the only-new flag the same frame may be read again.
    EXPECT_TRUE(reader.ReadFrame(&last, pixels, false));
    writer.WriteFrame(Frame(3));
    EXPECT_TRUE(reader.ReadFrame(&last, pixels, true));
    EXPECT_EQ(pixels, Frame(3));

    // A negative last index is refused even though a frame is there to read.
    int32_t negative = -1;
    EXPECT_FALSE(reader.ReadFrame(&negative, pixels, false));
    // One byte too small for a frame, so nothing may be copied into it.
    std::vector<uint8_t> small(kFrameSize - 1);
    EXPECT_FALSE(reader.ReadFrame(&last, small, false));
}

// A reader validates what another process left in the header before it maps or copies by it.
TEST(SharedMemFrameChannelTest, ReaderRefusesBrokenHeaders)
{
    struct Case {
        const char* what;
        std::vector<int32_t> header;
        off_t length;
    };
    // In the zero width and negative cases the product agrees with the frame size and the object
    // is long enough for the sum, so only a check for positive values refuses them. The last
    // object has 20 + 9 x 64 = 596 bytes where 660 are needed.
    const Case cases[] = {
        {"shorter than a header", {0, 4, 4, 4, 64}, 12},
        {"frame size not width x height x bytes", {0, 4, 4, 4, 60}, 20 + 600},
        {"product wrapping in 32 bits", {0, 65537, 65537, 4, 262148}, 20 + 10 * 262148},
        // (2^29 + 2^15 + 1) x (2^29 - 2^15 + 1) x 64 is 2^64 + 64.
        {"product wrapping in 64 bits", {0, 536903681, 536838145, 64, 64}, 20 + 10 * 64},
        {"zero width", {0, 0, 4, 4, 0}, 20},
        {"negative frame size", {0, -4, 4, 4, -64}, 20},
        {"ten slots beyond 32 bits", {0, 20000, 10000, 1, 200000000}, 20 + 640},
        {"object shorter than ten slots", {0, 4, 4, 4, 64}, 20 + 9 * 64},
    };
    for (const Case& c : cases) {
        MakeRawObject(SharedMemFrameChannel::ObjectName(8), c.header, c.length);
        SharedMemFrameChannel reader;
        EXPECT_FALSE(reader.Open(8)) << c.what;
        EXPECT_FALSE(reader.IsMapped()) << c.what;
    }
    // A raw object has no writer that would remove it.
    shm_unlink(SharedMemFrameChannel::ObjectName(8).c_str());
    SharedMemFrameChannel missing;
    EXPECT_FALSE(missing.Open(9));
}

// The reader is the plug-in inside a host application: another process of the
// same user that shrinks the object after it was opened must not kill it.
TEST(SharedMemFrameChannelTest, ObjectShrunkAfterOpeningFailsTheReadCleanly)
{
    // The newest frame is 7, in slot 7. Cut to 20 bytes only the header is left, cut to 20 + 5 x
    // 64 = 340 only slots 0 to 4, and cut to 0 not even the header. Touching a mapped page that
    // lies wholly past the end of the object raises SIGBUS, which ends the process by default.
    for (const off_t shrunk : {off_t{20}, off_t{0}, off_t{20 + 5 * kFrameSize}}) {
        SharedMemFrameChannel writer;
        ASSERT_TRUE(writer.Create(11, kSide, kSide, 4, kFrameSize));
        for (uint8_t k = 0; k < 8; ++k)
            writer.WriteFrame(Frame(k));
        SharedMemFrameChannel reader;
        ASSERT_TRUE(reader.Open(11));
        {
            UniqueFd fd(shm_open(SharedMemFrameChannel::ObjectName(11).c_str(), O_RDWR, 0));
            ASSERT_EQ(ftruncate(fd.Get(), shrunk), 0);
        }
        std::vector<uint8_t> pixels(kFrameSize);
        int32_t last = 0;
        EXPECT_FALSE(reader.ReadFrame(&last, pixels, false)) << shrunk;
        // A failed read leaves the caller's index as it was.
        EXPECT_EQ(last, 0);
    }
}

TEST(SharedMemChannelTest, ReadsAndWritesStayWithinTheObject)
{
    SharedMemChannel channel;
    uint8_t bytes[8] = {};
    EXPECT_FALSE(channel.Write(bytes, 1, 0)) << "closed";
    ASSERT_TRUE(channel.Create(SharedMemFrameChannel::ObjectName(10), 16));
    // The arguments are buffer, byte count and offset: 8 + 8 just reaches the end of the 16 bytes,
    // while 8 + 9 on the next line is one too many.
    EXPECT_TRUE(channel.Write(bytes, 8, 8));
    EXPECT_FALSE(channel.Write(bytes, 8, 9));
    EXPECT_FALSE(channel.Write(bytes, 1, -1));
    // INT32_MAX + 1 does not fit 32 bits, so a bounds check that adds count and offset in that
    // width would go wrong here.
    EXPECT_FALSE(channel.Write(bytes, INT32_MAX, 1));
    EXPECT_FALSE(channel.Write(nullptr, 1, 0));
    EXPECT_TRUE(channel.Read(bytes, 8, 8));
    EXPECT_FALSE(channel.Read(bytes, 2, 15));
    EXPECT_FALSE(channel.Read(bytes, -1, 0));
}

} // namespace

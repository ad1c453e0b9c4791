#include "core/OpenFile.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TestEnvironment.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(OpenFile, MissingFileGivesErrnoAndNullPointer)
{
    FILE* file = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(OpenFile(&file, qvxtest::DataHome() + "/missing", "rb"), ENOENT);
    EXPECT_EQ(file, nullptr);
}

TEST(OpenFile, WrittenFileReadsBack)
{
    const std::string path = qvxtest::DataHome() + "/file";
    FILE* file = nullptr;
    ASSERT_EQ(OpenFile(&file, path, "wb"), 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite("abc", 1, 3, file), 3u);
    std::fclose(file);

    ASSERT_EQ(OpenFile(&file, path, "rb"), 0);
    char text[4] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 3u);
    std::fclose(file);
    EXPECT_STREQ(text, "abc");
}

// A helper program the service starts must inherit none of our files.
TEST(OpenFile, EveryModeOpensCloseOnExec)
{
    const std::string path = qvxtest::DataHome() + "/exec";
    for (const char* mode : {"wb", "rb", "ab", "r+b"}) {
        FILE* file = nullptr;
        ASSERT_EQ(OpenFile(&file, path, mode), 0) << mode;
        const UniqueFile owned(file);
        EXPECT_TRUE(qvxtest::IsCloseOnExec(fileno(file))) << mode;
    }
}

TEST(ReadWholeFile, ReadsEveryByteUpToTheLimit)
{
    const std::string path = qvxtest::DataHome() + "/whole";
    std::string written(40000, '\0');
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<char>(i * 7);
    FILE* file = nullptr;
    ASSERT_EQ(OpenFile(&file, path, "wb"), 0);
    ASSERT_EQ(std::fwrite(written.data(), 1, written.size(), file), written.size());
    std::fclose(file);

    std::string read = "stale";
    EXPECT_EQ(ReadWholeFile(path, &read, written.size()), 0);
    EXPECT_EQ(read, written);
    EXPECT_EQ(ReadWholeFile(path, &read, written.size() - 1), EFBIG);
    EXPECT_EQ(ReadWholeFile(qvxtest::DataHome() + "/missing", &read, 100), ENOENT);
    EXPECT_TRUE(read.empty());
}

namespace {

// Bytes this process has read so far (the kernel's count).
int64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return -1;
}

} // namespace

// A saved file may claim hundreds of megabytes: one past the limit is refused
// by its size, before a byte of it is read.
TEST(ReadWholeFile, RefusesAFileLargerThanTheLimitWithoutReadingIt)
{
    const std::string path = qvxtest::DataHome() + "/sparse";
    constexpr off_t kSize = off_t{1} << 30;
    {
        std::ofstream create(path);
    }
    ASSERT_EQ(truncate(path.c_str(), kSize), 0); // a gigabyte of holes, no disk
    std::string read;
    const int64_t before = BytesRead();
    EXPECT_EQ(ReadWholeFile(path, &read, size_t{64} << 20), EFBIG);
    EXPECT_LT(BytesRead() - before, 1 << 20);
    EXPECT_TRUE(read.empty());
    std::remove(path.c_str());
}

// A FIFO in a saved file's place held the reading thread (the command port's,
// or the main one at start) until some process opened it for writing.
TEST(ReadWholeFile, RefusesAFifoWithoutWaitingForAWriter)
{
    const std::string path = qvxtest::DataHome() + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&path] {
        std::string bytes;
        return ReadWholeFile(path, &bytes, 100);
    });
    const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned)
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); // lets the blocked open end
    EXPECT_TRUE(returned);
    const int error = read.get();
    EXPECT_NE(error, 0);
    EXPECT_NE(error, ENOENT);
    std::remove(path.c_str());
}

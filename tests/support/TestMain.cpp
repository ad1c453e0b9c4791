#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// Shared-memory objects outlive the process: a test that leaves one behind
// fills /dev/shm run after run.
class NoSharedMemoryLeftovers : public testing::Environment {
public:
    void TearDown() override
    {
        for (const std::string& name : qvxtest::SharedMemoryLeftovers())
            ADD_FAILURE() << "shared-memory object left behind: " << name;
        qvxtest::RemoveSharedMemoryLeftovers();
    }
};

// A scenario that one test wrote is not the next one's.
class NothingPairedAtEachStart : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        qvxtest::UseProxyScenario(qvxtest::kNothingPaired);
    }
};

} // namespace

int main(int argc, char** argv)
{
    qvxtest::DataHome();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new NoSharedMemoryLeftovers);
    testing::UnitTest::GetInstance()->listeners().Append(new NothingPairedAtEachStart);
    return RUN_ALL_TESTS();
}

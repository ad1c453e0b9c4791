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

} // namespace

int main(int argc, char** argv)
{
    qvxtest::DataHome();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new NoSharedMemoryLeftovers);
    return RUN_ALL_TESTS();
}

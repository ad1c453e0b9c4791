#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace qvxtest {
namespace {

struct Environment {
    std::string dataHome;
    std::string portNamespace;
    std::string proxyScenario;
    pid_t owner = getpid();

    Environment()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvxtest-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary data folder");
        dataHome = pattern;
        portNamespace = "test-" + std::to_string(getpid()) + "-" + dataHome.substr(dataHome.size() - 6);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        setenv("QVX_PORT_NAMESPACE", portNamespace.c_str(), 1);
        // Beside the data folder, not in it: tests read what the service wrote there.
        proxyScenario = dataHome + "-proxy-scenario.textproto";
        WriteProxyScenario(kNothingPaired);
    }

    void WriteProxyScenario(const std::string& text) const
    {
        std::ofstream(proxyScenario, std::ios::trunc) << text;
        setenv("QVX_PROXY_SCENARIO", proxyScenario.c_str(), 1);
    }

    ~Environment()
    {
        // A forked child that exits leaves the folder to its parent.
        if (getpid() != owner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dataHome, ignored);
        std::filesystem::remove(proxyScenario, ignored);
    }
};

// Built before every static object of default priority (the service's own
// process-wide objects among them), so none of them ever sees the real home.
Environment environment __attribute__((init_priority(101)));

} // namespace

const std::string& DataHome()
{
    return environment.dataHome;
}

const std::string& PortNamespace()
{
    return environment.portNamespace;
}

void UseProxyScenario(const std::string& text)
{
    environment.WriteProxyScenario(text);
}

std::vector<std::string> SharedMemoryLeftovers()
{
    std::vector<std::string> names;
    const std::string prefix = environment.portNamespace + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.push_back("/" + name);
    }
    return names;
}

void RemoveSharedMemoryLeftovers()
{
    for (const std::string& name : SharedMemoryLeftovers())
        shm_unlink(name.c_str());
}

} // namespace qvxtest

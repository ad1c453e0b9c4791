// The texts of the service's log lines written since the last look, for tests
// that check what a step logged.
#pragma once

#include "core/Logger.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <string>
#include <vector>

namespace qvxtest {

class LogTail {
public:
    // Writes what is queued first.
    std::vector<std::string> NewTexts()
    {
        Logger::Flush();
        std::vector<std::string> texts;
        const auto lines = ReadLines(DataHome() + "/QVXService/log.txt");
        for (size_t i = seen; i < lines.size(); ++i) {
            if (const auto parsed = ParseLogLine(lines[i]))
                texts.push_back(parsed->text);
        }
        seen = lines.size();
        return texts;
    }

private:
    size_t seen = 0;
};

} // namespace qvxtest

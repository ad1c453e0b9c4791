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
    std::vector<LogLine> NewLines()
    {
        Logger::Flush();
        std::vector<LogLine> parsed;
        const auto lines = ReadLines(DataHome() + "/QVXService/log.txt");
        for (size_t i = seen; i < lines.size(); ++i) {
            if (auto line = ParseLogLine(lines[i]))
                parsed.push_back(std::move(*line));
        }
        seen = lines.size();
        return parsed;
    }

    std::vector<std::string> NewTexts()
    {
        std::vector<std::string> texts;
        for (LogLine& line : NewLines())
            texts.push_back(std::move(line.text));
        return texts;
    }

private:
    size_t seen = 0;
};

} // namespace qvxtest

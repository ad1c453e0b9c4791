// Reads the process-wide log back in tests: the texts logged since the last
// look, after the queued lines are written.
#pragma once

#include "core/Logger.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qvxtest {

class LogReader {
public:
    LogReader() { Skip(); }

    // Every text logged since the previous call (or since this reader was made).
    std::vector<std::string> NewTexts()
    {
        std::vector<std::string> texts = ReadAll();
        std::vector<std::string> fresh(
            texts.begin() + static_cast<std::ptrdiff_t>(std::min(seen, texts.size())), texts.end());
        seen = texts.size();
        return fresh;
    }

    // Forgets what was logged so far.
    void Skip() { seen = ReadAll().size(); }

    static size_t Count(const std::vector<std::string>& texts, const std::string& text)
    {
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }

    static bool Contains(const std::vector<std::string>& texts, const std::string& text)
    {
        return Count(texts, text) > 0;
    }

private:
    static std::vector<std::string> ReadAll()
    {
        Logger::Flush();
        std::vector<std::string> texts;
        for (const std::string& line : ReadLines(DataHome() + "/QVXService/log.txt")) {
            if (const auto parsed = ParseLogLine(line))
                texts.push_back(parsed->text);
        }
        return texts;
    }

    size_t seen = 0;
};

} // namespace qvxtest

// Reading files back in tests: the whole text, the lines, and one log line
// split into its UTC time, level name and text (nothing when not in the format).
#pragma once

#include "core/OpenFile.h"
#include "protobuf/MessageBytes.h"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qvxtest {

struct LogLine {
    std::time_t time;
    std::string level;
    std::string text;
};

inline std::string ReadText(const std::string& path)
{
    std::string text;
    ReadWholeFile(path, &text, 1 << 24);
    return text;
}

// The file's whole content parsed into `message`; false when it does not parse.
inline bool ParseFile(const std::string& path, google::protobuf::Message& message)
{
    const std::string text = ReadText(path);
    return ParseMessage(message, text.data(), text.size());
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::optional<LogLine> ParseLogLine(const std::string& line)
{
    // "YYYY-MM-DD HH:MM:SS (level) text"
    const std::string shape = "dddd-dd-dd dd:dd:dd (";
    if (line.size() < shape.size())
        return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return std::nullopt;
    }
    const size_t close = line.find(") ", shape.size());
    if (close == std::string::npos)
        return std::nullopt;
    std::tm utc{};
    std::istringstream stamp(line.substr(0, 19));
    stamp >> std::get_time(&utc, "%Y-%m-%d %H:%M:%S");
    if (stamp.fail())
        return std::nullopt;
    return LogLine{timegm(&utc), line.substr(shape.size(), close - shape.size()), line.substr(close + 2)};
}

// The texts of the lines of the log at `path` from line `*seen` on, which
// moves past them (callers flush the log first).
inline std::vector<std::string> LogTextsAfter(const std::string& path, size_t* seen)
{
    std::vector<std::string> texts;
    const std::vector<std::string> lines = ReadLines(path);
    for (size_t i = *seen; i < lines.size(); ++i) {
        if (const auto parsed = ParseLogLine(lines[i]))
            texts.push_back(parsed->text);
    }
    *seen = lines.size();
    return texts;
}

} // namespace qvxtest

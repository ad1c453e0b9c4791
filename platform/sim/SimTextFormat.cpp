/*
 * Runs protobuf's text parser with a collector that keeps only the first error, and makes that
 * error the reason handed back.
 */
#include "platform/sim/SimTextFormat.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

namespace sim {
namespace {

class FirstError final : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override
    {
        if (text.empty())
            text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": "
                + message;
    }

    std::string text;
};

} // namespace

bool ParseTextFormat(const std::string& text, google::protobuf::Message* message, std::string* error)
{
    FirstError errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    if (parser.ParseFromString(text, message))
        return true;
    *error = errors.text.empty() ? "does not parse" : errors.text;
    return false;
}

} // namespace sim

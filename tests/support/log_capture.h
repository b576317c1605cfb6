#pragma once

// Records the lines logged while it lives: on the thread that made it, and on any thread that adopts
// `context_handover()` afterwards. Lines keep their full form ("[Error] [Database] ...").

#include "definitions/context.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class Log_Capture {
public:
    explicit Log_Capture(Log_Level level = VERY_VERBOSE);
    ~Log_Capture();
    Log_Capture(const Log_Capture&) = delete;
    Log_Capture& operator=(const Log_Capture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    std::vector<std::string> matching(std::string_view text) const;
    bool contains(std::string_view text) const { return !matching(text).empty(); }
    // Every line, in order, as one text.
    std::string text() const;
    void clear();

private:
    static void record(Context& context, std::string_view message, void* data, const Log_Info& info);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    Logger_Proc previous_logger_;
    void* previous_data_;
    Log_Level previous_level_;
};

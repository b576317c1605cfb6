/*
 * Puts itself in place of the context's logger and stores each formatted line until it is
 * destroyed. The constructor saves the three fields that the destructor puts back, so nested
 * captures must end in reverse order. The mutex covers lines_ because other threads may log into
 * it.
 */
#include "tests/support/log_capture.h"

#include "definitions/logger.h"

Log_Capture::Log_Capture(Log_Level level) {
    Context& ctx = context();
    previous_logger_ = ctx.logger;
    previous_data_ = ctx.logger_data;
    previous_level_ = ctx.log_level;
    ctx.logger = record;
    ctx.logger_data = this;
    ctx.log_level = level;
}

Log_Capture::~Log_Capture() {
    Context& ctx = context();
    ctx.logger = previous_logger_;
    ctx.logger_data = previous_data_;
    ctx.log_level = previous_level_;
}

void Log_Capture::record(Context& ctx, std::string_view message, void* data, const Log_Info& info) {
    // Warnings and errors are kept at every level, even when flagged verbose only.
    bool severe = info.common_flags & (LOG_WARNING | LOG_ERROR);
    if (!severe) {
        if ((info.common_flags & LOG_VERY_VERBOSE_ONLY) && ctx.log_level < VERY_VERBOSE) return;
        if ((info.common_flags & LOG_VERBOSE_ONLY) && ctx.log_level < VERBOSE) return;
    }
    std::string line(log_format_line(message, info.common_flags, info.user_flags));
    // record is static; the object arrives through the logger_data set by the constructor.
    auto* capture = static_cast<Log_Capture*>(data);
    std::lock_guard lock(capture->mutex_);
    capture->lines_.push_back(std::move(line));
}

std::vector<std::string> Log_Capture::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while logging goes on.
    return lines_;
}

std::vector<std::string> Log_Capture::matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string Log_Capture::text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
}

void Log_Capture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

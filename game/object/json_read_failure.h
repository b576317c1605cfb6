#pragma once

// The first failure of the JSON reads made on this thread while a capture lives, quiet reads included: for a
// caller whose own line names what was wrong with a document it reads quietly.

#include <string>
#include <string_view>

class Json_Read_Failure_Capture {
public:
    Json_Read_Failure_Capture();
    ~Json_Read_Failure_Capture();
    Json_Read_Failure_Capture(const Json_Read_Failure_Capture&) = delete;
    Json_Read_Failure_Capture& operator=(const Json_Read_Failure_Capture&) = delete;

    // "member: reason", or the reason alone for the whole document; empty while nothing failed.
    const std::string& first() const { return first_; }

    // Called by the reader at every failure.
    static void note(std::string_view member, std::string_view reason);

private:
    std::string first_;
    Json_Read_Failure_Capture* outer_;
};

#pragma once
// The codec's message sinks for the JPEG 2000 reader. The codec raises every
// error and warning through the sinks installed on the calling thread: an
// error ends its message and then throws, so the reader turns it into a
// status; a warning ends its message and decoding goes on. The reader's sinks
// keep the text of the last complete message (bounded) so that a failure can
// say what the codec found and a damaged image can be reported once; only
// the printing kind writes anything itself.
#include <cstdint>
#include <string>

#include "orr/orr_message.h"

namespace Norvane {

class J2KErrorHandler : public orr_message {
public:
    static constexpr std::int32_t kWarningSink = 0;
    // Writes each complete message to standard error as "J2K warning: ...".
    static constexpr std::int32_t kPrintingSink = 1;
    static constexpr std::int32_t kErrorSink = 2;
    // Longest message text kept; the rest of a longer message is dropped.
    static constexpr std::size_t kMaxText = 1024;

    // Reserves room for the text: may throw std::bad_alloc.
    explicit J2KErrorHandler(std::int32_t kind);
    ~J2KErrorHandler() noexcept override;

    void put_text(const char16_t* text) override;
    void put_text(const char* text) override;
    void flush(bool end_of_message = false) override;
    void start_message() override;

    std::int32_t getKind() const { return kind_; }
    // Complete messages received so far.
    std::uint64_t getMessageCount() const { return count_; }
    // The last complete message without the codec's lead-in lines, on one
    // line; empty before the first.
    const std::string& getLastMessage() const { return last_; }
    // Whether that message is a notice (a writer's fault the codec made up
    // for) rather than a warning.
    bool lastIsNotice() const { return lastIsNotice_; }

private:
    std::int32_t kind_;
    std::uint64_t count_ = 0;
    std::string text_;
    std::string last_;
    bool lastIsNotice_ = false;
};

// Installs an error sink and a warning sink on the calling thread for the
// scope's lifetime and puts back those installed before. The sinks must
// outlive the scope.
class J2KSinkScope {
public:
    J2KSinkScope(orr_message* errors, orr_message* warnings);
    ~J2KSinkScope();
    J2KSinkScope(const J2KSinkScope&) = delete;
    J2KSinkScope& operator=(const J2KSinkScope&) = delete;

private:
    orr_message* previousErrors_;
    orr_message* previousWarnings_;
};

} // namespace Norvane

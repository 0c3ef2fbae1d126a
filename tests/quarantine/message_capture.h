/*
 * Installs a message box handler on construction, which records text, caption and flags and
 * returns one fixed answer, and clears the handler on destruction.
 */
#pragma once
// Collects the message boxes shown while it lives.

#include <string>
#include <vector>

#include "common/message_box.h"
#include "platform/text.h"

namespace qz::test {

class MessageCapture
{
public:
    struct Box
    {
        std::string text; // UTF-8
        std::string caption;
        unsigned flags;
    };

    explicit MessageCapture(int answer = msgbox::IDOK)
    {
        msgbox::setHandler(
            [this, answer](std::u16string_view text, std::u16string_view caption, unsigned flags) {
                m_boxes.push_back({text::toUtf8(text), text::toUtf8(caption), flags});
                return answer;
            });
    }
    ~MessageCapture() { msgbox::setHandler({}); }
    // The handler holds the address of this object, so a copy would not receive the boxes and its
    // destructor would remove the handler early.
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    const std::vector<Box>& boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }

private:
    std::vector<Box> m_boxes;
};

} // namespace qz::test

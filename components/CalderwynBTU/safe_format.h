#pragma once
// Text formatting for the crash handler. Everything here is safe inside a signal handler: no
// allocation, no locks, no locale, no stdio; output goes out with write(2).

#include <cstddef>
#include <cstdint>

namespace qz::crash {

// A broken-down time computed without the C library (localtime takes the time-zone lock).
struct CivilTime
{
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The calendar time of a count of seconds since 1970-01-01 00:00 (proleptic Gregorian).
CivilTime civilTime(std::int64_t secondsSinceEpoch);

// Writes every byte, retrying after interruptions and short writes; false on an error.
bool writeAll(int fd, const char* data, std::size_t length);

// Appends text and numbers to a caller's fixed buffer, always NUL-terminated; what does not
// fit is cut and remembered.
class FixedText
{
public:
    FixedText(char* buffer, std::size_t capacity);

    FixedText& text(const char* value);
    FixedText& text(const char* value, std::size_t length);
    FixedText& character(char value);
    // Decimal, left-padded with zeros to at least minDigits digits.
    FixedText& number(std::uint64_t value, unsigned minDigits = 1);
    FixedText& signedNumber(std::int64_t value);
    // "0x" and lower-case hex digits.
    FixedText& hex(std::uint64_t value);

    const char* data() const { return m_buffer; }
    std::size_t size() const { return m_used; }
    bool truncated() const { return m_truncated; }
    void clear();

private:
    char* m_buffer;
    std::size_t m_capacity;
    std::size_t m_used = 0;
    bool m_truncated = false;
};

// A FixedText over its own buffer that is written to a file descriptor whenever it fills up
// and when the writer goes.
class SafeWriter
{
public:
    explicit SafeWriter(int fd) : m_fd(fd), m_text(m_buffer, sizeof m_buffer) {}
    ~SafeWriter() { flush(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    SafeWriter& text(const char* value);
    SafeWriter& text(const char* value, std::size_t length);
    SafeWriter& character(char value) { return text(&value, 1); }
    SafeWriter& number(std::uint64_t value, unsigned minDigits = 1);
    SafeWriter& signedNumber(std::int64_t value);
    SafeWriter& hex(std::uint64_t value);
    // Writes what is buffered.
    void flush();

private:
    void reserve(std::size_t length);

    int m_fd;
    char m_buffer[2048];
    FixedText m_text;
};

} // namespace qz::crash

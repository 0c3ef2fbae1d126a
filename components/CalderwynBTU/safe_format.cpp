/*
 * Turns integers, strings and epoch seconds into text or calendar fields using only stack and
 * caller-supplied memory. Numbers become digits in a small local array, which FixedText then
 * copies into its buffer, cutting what does not fit. SafeWriter puts a descriptor behind such a
 * buffer: it makes room before each append, so text is flushed rather than cut, and bytes leave
 * through writeAll in the order they were added. Write errors are not passed on to SafeWriter's
 * caller.
 */
#include "components/CalderwynBTU/safe_format.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace qz::crash {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Digits of value into out (at least 20 bytes), most significant first; returns the count.
std::size_t decimalDigits(std::uint64_t value, unsigned minDigits, char* out)
{
    char reversed[24];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof reversed);
    // Padding goes in after the digits because the array is still reversed: 7 with minDigits 2 is
    // stored as "70" and copied out as "07".
    while (count < minDigits && count < sizeof reversed)
        reversed[count++] = '0';
    for (std::size_t i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return count;
}

// Writes at most 18 bytes, "0x" and 16 digits, without a terminator; zero gives "0x0".
std::size_t hexDigits(std::uint64_t value, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    char reversed[16];
    std::size_t count = 0;
    do {
        reversed[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    out[0] = '0';
    out[1] = 'x';
    for (std::size_t i = 0; i < count; ++i)
        out[2 + i] = reversed[count - 1 - i];
    return count + 2;
}

} // namespace

CivilTime civilTime(std::int64_t secondsSinceEpoch)
{
    std::int64_t days = secondsSinceEpoch / kSecondsPerDay;
    std::int64_t rest = secondsSinceEpoch % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
    // -1, which become day -1 and 86399, or 23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    // Days to year, month and day in 400-year eras that start on 1 March 0000.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 is the 29 February that
    // ends year 3: 1459 / 365 gives 3, where 1460 / 365 would give 4.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, and 153 is the length of March to July. Day 31 gives 157 / 153
    // = 1, April, and the day formula below gives 31 - 31 + 1 = 1.
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    CivilTime result{};
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    result.year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    result.month = static_cast<int>(month);
    result.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    result.hour = static_cast<int>(rest / 3600);
    result.minute = static_cast<int>(rest / 60 % 60);
    result.second = static_cast<int>(rest % 60);
    return result;
}

bool writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

FixedText::FixedText(char* buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity)
{
    clear();
}

void FixedText::clear()
{
    m_used = 0;
    m_truncated = false;
    if (m_capacity > 0)
        m_buffer[0] = '\0';
}

FixedText& FixedText::text(const char* value)
{
    return value ? text(value, std::strlen(value)) : *this;
}

FixedText& FixedText::text(const char* value, std::size_t length)
{
    if (m_capacity == 0)
        return *this;
    // One byte stays reserved for the NUL, so m_used never passes m_capacity - 1 and this cannot
    // wrap.
    const std::size_t room = m_capacity - 1 - m_used;
    if (length > room) {
        length = room;
        m_truncated = true;
    }
    std::memcpy(m_buffer + m_used, value, length);
    m_used += length;
    m_buffer[m_used] = '\0';
    return *this;
}

FixedText& FixedText::character(char value)
{
    return text(&value, 1);
}

FixedText& FixedText::number(std::uint64_t value, unsigned minDigits)
{
    char digits[24];
    return text(digits, decimalDigits(value, minDigits, digits));
}

FixedText& FixedText::signedNumber(std::int64_t value)
{
    if (value < 0) {
        character('-');
        // Negating as unsigned keeps the most negative value defined, where -value would overflow.
        return number(0 - static_cast<std::uint64_t>(value));
    }
    return number(static_cast<std::uint64_t>(value));
}

FixedText& FixedText::hex(std::uint64_t value)
{
    char digits[24];
    return text(digits, hexDigits(value, digits));
}

void SafeWriter::reserve(std::size_t length)
{
    // Reaching the full size also flushes, because the NUL needs the last byte.
    if (m_text.size() + length >= sizeof m_buffer)
        flush();
}

SafeWriter& SafeWriter::text(const char* value)
{
    return value ? text(value, std::strlen(value)) : *this;
}

SafeWriter& SafeWriter::text(const char* value, std::size_t length)
{
    // Pieces longer than the buffer go out directly, after what is buffered.
    if (length >= sizeof m_buffer / 2) {
        // Flushing first keeps the output in order.
        flush();
        writeAll(m_fd, value, length);
        return *this;
    }
    reserve(length);
    m_text.text(value, length);
    return *this;
}

SafeWriter& SafeWriter::number(std::uint64_t value, unsigned minDigits)
{
    reserve(24);
    m_text.number(value, minDigits);
    return *this;
}

SafeWriter& SafeWriter::signedNumber(std::int64_t value)
{
    reserve(24);
    m_text.signedNumber(value);
    return *this;
}

SafeWriter& SafeWriter::hex(std::uint64_t value)
{
    reserve(24);
    m_text.hex(value);
    return *this;
}

void SafeWriter::flush()
{
    if (m_text.size() > 0 && m_fd >= 0)
        writeAll(m_fd, m_text.data(), m_text.size());
    // Emptied even if nothing could be written, so later appends still find room.
    m_text.clear();
}

} // namespace qz::crash

#pragma once
// The hashes behind the database password check: SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256, a
// constant-time comparison and random bytes from the kernel. Small and self-contained, so the
// records layer needs no cryptography library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qz::records::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256
{
public:
    Sha256();
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // The digest; the object must not be updated afterwards.
    Digest finish();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> m_state;
    std::array<std::uint8_t, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0;
};

// SHA-256 of one message.
Digest sha256(std::span<const std::uint8_t> data);
// HMAC-SHA256 of message under key.
Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// PBKDF2 with HMAC-SHA256: `length` bytes derived from password and salt.
std::vector<std::uint8_t> pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                                           std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations, std::size_t length);
// Equality whose running time does not depend on where the inputs differ.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Fills buffer from the kernel's random source; false when it cannot.
[[nodiscard]] bool randomBytes(std::span<std::uint8_t> buffer);

// Bytes of a text, for the functions above.
inline std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace qz::records::crypto

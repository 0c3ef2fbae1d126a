/*
 * Computes SHA-256 and builds HMAC and PBKDF2 on top of it. Sha256 collects input into 64-byte
 * blocks, update compresses each full one into the state, and finish pads the rest and writes out
 * the digest. HmacKey keeps two states that have already absorbed the key, and PBKDF2 copies them
 * for every round instead of hashing the key again. The comparison and the random source stand
 * apart from the hashing.
 */
#include "records/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace qz::records::crypto {
namespace {

// These words and the initial state define the digest: changing one makes every stored password
// hash fail to match.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Must equal the size of Sha256::m_buffer, which update and finish index with it.
constexpr std::size_t kBlock = 64;

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// HMAC keyed once: the inner and outer states after the padded key block, reused per message.
class HmacKey
{
public:
    explicit HmacKey(std::span<const std::uint8_t> key)
    {
        std::array<std::uint8_t, kBlock> block{};
        // A key longer than a block is replaced by its 32-byte digest; a shorter one is used as it
        // is. The rest of the block stays zero, so an empty key is valid.
        if (key.size() > kBlock) {
            const Digest hashed = sha256(key);
            std::memcpy(block.data(), hashed.data(), hashed.size());
        } else if (!key.empty()) {
            std::memcpy(block.data(), key.data(), key.size());
        }
        std::array<std::uint8_t, kBlock> pad{};
        for (std::size_t i = 0; i < kBlock; ++i)
            pad[i] = block[i] ^ 0x36;
        // The pad is exactly one block, so it is compressed at once and nothing stays buffered in
        // the saved state.
        m_inner.update(pad);
        for (std::size_t i = 0; i < kBlock; ++i)
            pad[i] = block[i] ^ 0x5c;
        m_outer.update(pad);
    }

    Digest mac(std::span<const std::uint8_t> message) const
    {
        // Works on copies, since finish() changes the object it runs on; the keyed states stay
        // ready for the next message.
        Sha256 inner = m_inner;
        inner.update(message);
        const Digest innerDigest = inner.finish();
        Sha256 outer = m_outer;
        outer.update(innerDigest);
        return outer.finish();
    }

private:
    Sha256 m_inner;
    Sha256 m_outer;
};

} // namespace

Sha256::Sha256() : m_state(kInitial) {}

void Sha256::compress(const std::uint8_t* block)
{
    std::array<std::uint32_t, 64> w;
    // Words are read big-endian byte by byte, so the result depends on neither the host's byte
    // order nor the block's alignment.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    std::uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choose + kRound[i] + w[i];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added to the old state, not stored over it, which chains each
    // block to those before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void Sha256::update(std::span<const std::uint8_t> data)
{
    m_length += data.size();
    std::size_t offset = 0;
    // A partly filled buffer is topped up first to keep the bytes in order. With 60 bytes buffered
    // and 10 arriving, 4 complete the block and the other 6 start the next one.
    if (m_buffered > 0) {
        const std::size_t take = std::min(kBlock - m_buffered, data.size());
        std::memcpy(m_buffer.data() + m_buffered, data.data(), take);
        m_buffered += take;
        offset = take;
        if (m_buffered < kBlock)
            return;
        compress(m_buffer.data());
        m_buffered = 0;
    }
    for (; data.size() - offset >= kBlock; offset += kBlock)
        compress(data.data() + offset);
    if (offset < data.size()) {
        m_buffered = data.size() - offset;
        std::memcpy(m_buffer.data(), data.data() + offset, m_buffered);
    }
}

void Sha256::update(std::string_view data)
{
    update(bytesOf(data));
}

Digest Sha256::finish()
{
    // Taken from the message length before padding. The padding below is written straight into the
    // buffer, not through update, so it is not counted.
    const std::uint64_t bits = m_length * 8;
    m_buffer[m_buffered++] = 0x80;
    // The last 8 bytes are needed for the length. A 55-byte message fills 56 with the marker and
    // still fits; a 56-byte one fills 57, so this block is zero-filled and compressed, and the
    // length goes into a second one.
    if (m_buffered > kBlock - 8) {
        std::memset(m_buffer.data() + m_buffered, 0, kBlock - m_buffered);
        compress(m_buffer.data());
        m_buffered = 0;
    }
    std::memset(m_buffer.data() + m_buffered, 0, kBlock - 8 - m_buffered);
    // The bit count is stored big-endian, its lowest byte last in the block.
    for (int i = 0; i < 8; ++i)
        m_buffer[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(m_buffer.data());
    Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(m_state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(m_state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(m_state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(m_state[i]);
    }
    return out;
}

Digest sha256(std::span<const std::uint8_t> data)
{
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    return HmacKey(key).mac(message);
}

// Each output block is the XOR of a chain of MACs, where each one is taken over the previous
// result. The cost grows with iterations times the number of 32-byte blocks; an iteration count of
// 0 gives the same result as 1.
std::vector<std::uint8_t> pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                                           std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations, std::size_t length)
{
    const HmacKey key(password);
    std::vector<std::uint8_t> out;
    out.reserve(length);
    std::vector<std::uint8_t> first(salt.begin(), salt.end());
    first.resize(salt.size() + 4);
    // Block numbers start at 1 and are appended to the salt in big-endian order. A length of 40
    // takes 32 bytes from block 1 and 8 from block 2.
    for (std::uint32_t blockIndex = 1; out.size() < length; ++blockIndex) {
        first[salt.size()] = static_cast<std::uint8_t>(blockIndex >> 24);
        first[salt.size() + 1] = static_cast<std::uint8_t>(blockIndex >> 16);
        first[salt.size() + 2] = static_cast<std::uint8_t>(blockIndex >> 8);
        first[salt.size() + 3] = static_cast<std::uint8_t>(blockIndex);
        Digest u = key.mac(first);
        Digest t = u;
        // Starts at 1 because the MAC over the salt above was the first iteration.
        for (std::uint32_t i = 1; i < iterations; ++i) {
            u = key.mac(u);
            for (std::size_t j = 0; j < t.size(); ++j)
                t[j] ^= u[j];
        }
        const std::size_t take = std::min(t.size(), length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    if (a.size() != b.size())
        return false;
    // volatile keeps the compiler from leaving the loop early once a difference is found. Only the
    // length check above returns sooner.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

bool randomBytes(std::span<std::uint8_t> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal, so the
        // loop continues from what is already filled.
        const ssize_t n = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qz::records::crypto

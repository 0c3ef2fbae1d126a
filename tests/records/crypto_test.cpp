/*
 * Compares SHA-256, HMAC-SHA-256 and PBKDF2 results with published answers, and checks the byte
 * comparison and the random source by their visible behaviour. The known-answer tests walk a table
 * of inputs, run one function per row and turn the bytes into text with hex, so a mismatch prints
 * readable digits. SHA-256 is driven both in one call and as an object that takes update calls and
 * then finish. The tests share no state.
 */
#include "records/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz::records::crypto {
namespace {

// Writes the high four bits before the low four and keeps leading zeros, so 0x0b becomes "0b".
// Lower case matters, because the expected strings are compared character by character.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}
std::vector<std::uint8_t> repeated(std::uint8_t value, std::size_t count)
{
    return std::vector<std::uint8_t>(count, value);
}

struct HashCase
{
    std::string message;
    const char* digest;
};

// FIPS 180-2 examples and the empty message.
TEST(Sha256Test, StandardVectors)
{
    const HashCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const HashCase& c : cases)
        EXPECT_EQ(hex(sha256(bytesOf(c.message))), c.digest) << '"' << c.message << '"';
}

// A million 'a' fed in uneven pieces exercises the buffering across block edges.
TEST(Sha256Test, MillionAInUnevenPieces)
{
    const std::string a(1000000, 'a');
    Sha256 hash;
    std::size_t offset = 0;
    // Piece sizes run from 1 to 131 and start again, since 131 % 131 + 1 is 1. One round feeds
    // 8646 bytes, so 115 rounds reach offset 994290; pieces 1 to 106 add 5671 more, and the min
    // cuts the next piece from 107 to the 39 bytes left.
    for (std::size_t piece = 1; offset < a.size(); piece = piece % 131 + 1) {
        const std::size_t take = std::min(piece, a.size() - offset);
        hash.update(std::string_view(a).substr(offset, take));
        offset += take;
    }
    EXPECT_EQ(hex(hash.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct HmacCase
{
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac; // RFC 4231 test cases 1-4, 5 (truncated to 128 bits), 6, 7
};

TEST(HmacSha256Test, Rfc4231Vectors)
{
    std::vector<std::uint8_t> counting;
    for (std::uint8_t i = 1; i <= 25; ++i)
        counting.push_back(i);
    const HmacCase cases[] = {
        {repeated(0x0b, 20), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting, repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeated(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated(0xaa, 131),
         bytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int number = 0;
    for (const HmacCase& c : cases) {
        ++number;
        const std::string expected = c.mac;
        // Compares only as many digits as the row lists: all 64 for a full MAC, the first 32 for
        // the truncated one.
        EXPECT_EQ(hex(hmacSha256(c.key, c.data)).substr(0, expected.size()), expected)
            << "case " << number;
    }
}

struct Pbkdf2Case
{
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* derived;
};

// The PBKDF2-HMAC-SHA256 counterparts of the RFC 6070 vectors, and RFC 7914's 64-byte one.
TEST(Pbkdf2Test, StandardVectors)
{
    using namespace std::string_literals;
    // The s suffix builds strings by length, so "pass\0word"s keeps all nine characters; a plain
    // literal would stop at the zero byte.
    const Pbkdf2Case cases[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"pass\0word"s, "sa\0lt"s, 4096, "89b69d0516f829893c696226650a8687"},
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
         "9d77ef317c71b845b1e30bd509112041d3a19783"},
    };
    for (const Pbkdf2Case& c : cases) {
        // Two hex digits make one byte, so the table sets the output length: 32 digits ask for 16
        // bytes, 80 for 40 and 128 for 64. One SHA-256 block gives 32 bytes, so the longer two
        // need a second block.
        const std::size_t length = std::char_traits<char>::length(c.derived) / 2;
        EXPECT_EQ(hex(pbkdf2HmacSha256(bytesOf(c.password), bytesOf(c.salt), c.iterations, length)),
                  c.derived)
            << c.password << " / " << c.iterations;
    }
}

// The difference sits in the last byte, then the first, then the length, so a comparison that
// looks at one end or stops with the shorter input fails. Timing is not measured.
TEST(CryptoTest, ConstantTimeEqualsComparesWholeInputs)
{
    const std::vector<std::uint8_t> a = {1, 2, 3, 4};
    EXPECT_TRUE(constantTimeEquals(a, std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(constantTimeEquals(a, std::vector<std::uint8_t>{1, 2, 3, 5}));
    EXPECT_FALSE(constantTimeEquals(a, std::vector<std::uint8_t>{0, 2, 3, 4}));
    EXPECT_FALSE(constantTimeEquals(a, std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(CryptoTest, RandomBytesFillTheBuffer)
{
    // Both arrays start as zeros, so a source that reports success without writing is caught. A
    // working one fails a comparison by chance about once in 2^128.
    std::array<std::uint8_t, 16> first{}, second{};
    ASSERT_TRUE(randomBytes(first));
    ASSERT_TRUE(randomBytes(second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, (std::array<std::uint8_t, 16>{}));
}

} // namespace
} // namespace qz::records::crypto

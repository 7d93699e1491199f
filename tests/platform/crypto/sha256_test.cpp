#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/sha256.h"

using namespace platform::crypto;

namespace {

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

std::vector<Vector> nistVectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

}  // namespace

TEST(SHA256, NISTVectorsOneShotAndIncremental) {
    for (const auto& v : nistVectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(sha256Hex(v.message), v.digest);
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(v.message.data()), v.message.size());
        EXPECT_EQ(hex(sha256(bytes)), v.digest);

        // Fed in odd-sized pieces that straddle the 64-byte block boundary.
        SHA256 h;
        for (std::size_t i = 0; i < v.message.size(); i += 1000 + 13)
            h.update(std::string_view(v.message).substr(i, 1000 + 13));
        EXPECT_EQ(hex(h.finalize()), v.digest);
    }
}

TEST(SHA256, IncrementalMatchesOneShotAtEverySplit) {
    std::string message;
    for (int i = 0; i < 200; ++i) message.push_back(static_cast<char>(i * 7 + 3));
    const auto expected = sha256(message);

    struct Split {
        std::vector<std::size_t> cuts;
    };
    const std::vector<Split> splits = {
        {{0}}, {{1}}, {{55}}, {{56}}, {{63}}, {{64}}, {{65}}, {{128}}, {{199}}, {{200}},
        {{0, 0, 0}}, {{10, 64, 64, 150}}, {{63, 64, 127, 128, 129}},
    };
    for (const auto& s : splits) {
        SHA256 h;
        std::size_t at = 0;
        for (std::size_t cut : s.cuts) {
            h.update(std::string_view(message).substr(at, cut - at));
            at = cut;
        }
        h.update(std::string_view(message).substr(at));
        EXPECT_EQ(h.finalize(), expected) << "first cut " << s.cuts.front();
    }
}

TEST(SHA256, FinalizeKeepsStateAndCopiesAreIndependent) {
    SHA256 h;
    h.update("ab");
    SHA256 copy = h;
    EXPECT_EQ(hex(h.finalize()), sha256Hex("ab"));
    h.update("c");
    EXPECT_EQ(hex(h.finalize()), sha256Hex("abc"));
    // The copy did not see "c".
    copy.update("x");
    EXPECT_EQ(copy.finalize(), sha256("abx"));

    SHA256 moved = std::move(h);
    EXPECT_EQ(moved.finalize(), sha256("abc"));
}

TEST(SHA256, HexIsLowercaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex(bytes), "000fa0ff");
    EXPECT_EQ(hex(sha256("")).size(), 64u);
}

#pragma once

// Compares bytes with a golden file; VELNOR_UPDATE_GOLDEN=1 writes it instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velnor::test {

inline void expectGolden(const std::string& name, const std::string& bytes) {
    const std::string path = std::string(VELNOR_GENERATION_GOLDEN) + "/" + name;
    if (const char* update = std::getenv("VELNOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << bytes << "\n";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string expected = buffer.str();
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(bytes, expected) << "golden " << name;
}

}  // namespace velnor::test

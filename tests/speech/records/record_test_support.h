#pragma once

// Helpers for the wire record tests: fixed identities, golden fixture files
// and refusal cases built by editing a valid record's property list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding/errors.h"
#include "platform/coding/plist.h"
#include "platform/foundation/uuid.h"

namespace velnor::test {

namespace plist = platform::coding::plist;
using platform::coding::DecodingError;
using plist::PlistValue;

inline platform::foundation::UUID fixedUUID(std::string_view text) {
    return *platform::foundation::UUID::fromString(text);
}

// Compares bytes with fixtures/<name>.bplist. With VELNOR_WRITE_FIXTURES=1
// the file is (re)written instead; check new files with an independent
// reader before committing them.
inline void expectMatchesFixture(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = std::string(VELNOR_RECORDS_FIXTURE_DIR) + "/" + name + ".bplist";
    if (const char* write = std::getenv("VELNOR_WRITE_FIXTURES"); write && std::string_view(write) == "1") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing fixture " << path;
    const std::vector<uint8_t> golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, golden) << "encoding of " << name << " differs from its fixture";
}

inline std::vector<uint8_t> readFixture(const std::string& name) {
    const std::string path = std::string(VELNOR_RECORDS_FIXTURE_DIR) + "/" + name + ".bplist";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One edit of a record's property list: the value at a dotted key path
// ("deadlines.loadHardTimeoutSeconds") replaced, or removed when no value.
struct PlistEdit {
    std::string path;
    std::optional<PlistValue> value;
};

inline void applyEdit(PlistValue& root, const PlistEdit& edit) {
    PlistValue* node = &root;
    std::string_view rest = edit.path;
    while (true) {
        auto* dict = node->get_if<PlistValue::Dictionary>();
        ASSERT_NE(dict, nullptr) << "no dictionary on the way to " << edit.path;
        const size_t dot = rest.find('.');
        const std::string key(rest.substr(0, dot));
        if (dot == std::string_view::npos) {
            if (edit.value) dict->insert_or_assign(key, *edit.value);
            else dict->erase(key);
            return;
        }
        auto it = dict->find(key);
        ASSERT_NE(it, dict->end()) << "no key " << key << " in " << edit.path;
        node = &it->second;
        rest = rest.substr(dot + 1);
    }
}

// The record's bytes after the edit.
template <class R>
std::vector<uint8_t> editedBytes(const R& record, const PlistEdit& edit) {
    PlistValue root = plist::toPlist(record);
    applyEdit(root, edit);
    return root.toBinary();
}

struct RefusalCase {
    const char* name;
    PlistEdit edit;
    DecodingError::Kind kind;
};

// Every case must make decoding of the edited record fail with its kind.
template <class R>
void expectRefusals(const R& valid, const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = editedBytes(valid, c.edit);
        try {
            (void)plist::decodeBinary<R>(bytes);
            ADD_FAILURE() << "decoded although " << c.name;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

inline PlistValue integer(int64_t v) { return PlistValue(v); }
inline PlistValue text(const char* v) { return PlistValue(v); }

}  // namespace velnor::test

#include "platform/coding/plist_value.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/coding/errors.h"

namespace platform::coding::plist {

namespace {

// Nesting is also bounded by the input size (see expansionLimits).
constexpr size_t kMaxDepth = 512;

struct NodeFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Node = std::unique_ptr<void, NodeFree>;

[[noreturn]] void refuse(const CodingPath& path, std::string detail) {
    throw EncodingError(EncodingError::Kind::invalidValue, path.render(), std::move(detail));
}

// The backing library reads a date as a 32-bit second count truncated toward
// zero plus the magnitude of the truncated microseconds; this is its inverse.
double dateFromParts(int32_t sec, int32_t usec) {
    const double fraction = static_cast<double>(usec) / 1e6;
    return sec < 0 ? static_cast<double>(sec) - fraction : static_cast<double>(sec) + fraction;
}

plist_t makeDate(double t, const CodingPath& path) {
    if (!std::isfinite(t)) refuse(path, "date is not finite");
    // Split into the form the reader produces: seconds toward zero, microseconds of magnitude.
    double whole = std::trunc(t);
    double micros = std::round(std::fabs(t - whole) * 1e6);
    if (micros >= 1e6) {
        whole += t < 0 ? -1 : 1;
        micros = 0;
    }
    if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max())
        refuse(path, "date is outside the property-list date range");
    const auto sec = static_cast<int32_t>(whole);
    const auto usec = static_cast<int32_t>(micros);
    if (sec == 0 && t < 0 && usec != 0) refuse(path, "date within the second before 2001 cannot be stored");
    return plist_new_date(sec, t < 0 ? -usec : usec);
}

plist_t toNode(const PlistValue& v, const CodingPath& path) {
    switch (v.type()) {
        case PlistValue::Type::string: {
            const auto& s = *v.get_if<std::string>();
            if (!isValidUTF8(s)) refuse(path, "string is not valid UTF-8");
            if (s.find('\0') != std::string::npos) refuse(path, "string contains a NUL character");
            return plist_new_string(s.c_str());
        }
        case PlistValue::Type::integer: return plist_new_uint(static_cast<uint64_t>(*v.get_if<int64_t>()));
        case PlistValue::Type::real: return plist_new_real(*v.get_if<double>());
        case PlistValue::Type::boolean: return plist_new_bool(*v.get_if<bool>() ? 1 : 0);
        case PlistValue::Type::date: return makeDate(v.get_if<foundation::Date>()->timeIntervalSinceReferenceDate(), path);
        case PlistValue::Type::data: {
            const auto& d = *v.get_if<Data>();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case PlistValue::Type::array: {
            Node array(plist_new_array());
            size_t i = 0;
            for (const auto& element : *v.get_if<PlistValue::Array>()) {
                plist_array_append_item(array.get(), toNode(element, path.element(i)));
                ++i;
            }
            return array.release();
        }
        case PlistValue::Type::dictionary: {
            Node dict(plist_new_dict());
            for (const auto& [k, element] : *v.get_if<PlistValue::Dictionary>()) {
                const CodingPath child = path.child(k);
                if (!isValidUTF8(k) || k.find('\0') != std::string::npos) refuse(child, "key is not valid text");
                plist_dict_set_item(dict.get(), k.c_str(), toNode(element, child));
            }
            return dict.release();
        }
    }
    refuse(path, "unknown value");
}

[[noreturn]] void corrupt(std::string detail) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::move(detail));
}

PlistValue fromNode(plist_t node, size_t depth) {
    if (depth > kMaxDepth) corrupt("property list nests too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            if (!s) corrupt("unreadable string");
            return PlistValue(std::string(s, length));
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return PlistValue(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PlistValue(foundation::Date(dateFromParts(sec, usec)));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            const auto* bytes = reinterpret_cast<const uint8_t*>(p);
            return PlistValue(Data(bytes, bytes + (p ? length : 0)));
        }
        case PLIST_ARRAY: {
            PlistValue::Array array;
            const uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (!item) corrupt("missing array element");
                array.push_back(fromNode(item, depth + 1));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            PlistValue::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
                if (!item) break;
                if (!key) corrupt("dictionary key missing");
                dict.insert_or_assign(std::string(key), fromNode(item, depth + 1));
            }
            return PlistValue(std::move(dict));
        }
        default: corrupt("unsupported property-list object");
    }
}

}  // namespace

const PlistValue* PlistValue::find(std::string_view key) const {
    const auto* dict = get_if<Dictionary>();
    if (!dict) return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

std::vector<uint8_t> PlistValue::toBinary() const {
    Node root(toNode(*this, CodingPath{}));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    if (!bin) throw EncodingError(EncodingError::Kind::invalidValue, {}, "property list could not be written");
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    return out;
}

namespace {

uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// Reads the count that follows a marker whose low nibble is 0xF.
// Returns the count and moves pos past it.
uint64_t readCount(std::span<const uint8_t> b, uint8_t marker, uint64_t& pos, uint64_t end) {
    uint64_t count = marker & 0x0F;
    if (count != 0x0F) return count;
    if (pos >= end || (b[pos] & 0xF0) != 0x10) corrupt("malformed object length");
    const size_t lengthSize = size_t{1} << (b[pos] & 0x0F);
    if (lengthSize > 8 || pos + 1 + lengthSize > end) corrupt("malformed object length");
    count = readBigEndian(b.data() + pos + 1, lengthSize);
    pos += 1 + lengthSize;
    return count;
}

// The limits that keep decoding linear in the size of the input. The
// library copies a shared object at every reference, so a small file can
// stand for an enormous tree. A tree whose containers are not shared
// expands to at most one object per reference byte, and repeats only small
// shared strings; anything that expands further is refused.
struct ExpansionLimits {
    uint64_t depth;    // nesting needs at least three bytes per level
    uint64_t objects;  // expanded objects
    uint64_t bytes;    // expanded string and data bytes
};

ExpansionLimits expansionLimits(size_t inputBytes) {
    const uint64_t n = inputBytes;
    return {std::min<uint64_t>(kMaxDepth, n / 3), 2 * n + 1024, 9 * n + (uint64_t{1} << 16)};
}

// Dates the library can hand over: it converts the stored seconds to a
// 32-bit count (undefined beyond that range) and drops the sign of a date
// within the second before 2001.
bool isRepresentableDate(double t) {
    if (!std::isfinite(t) || t <= -2147483649.0 || t >= 2147483648.0) return false;
    return !(t < 0 && t > -1);
}

// The backing library aborts on a dictionary key holding U+0000, recurses
// without limit into nested containers and mis-reads dates outside its
// range, so all three are refused before it sees the bytes (the writer
// refuses them too). Also checks the trailer, offset table and references
// it will walk, and bounds the expanded tree by the input size.
void checkBeforeParsing(std::span<const uint8_t> b) {
    const ExpansionLimits limits = expansionLimits(b.size());
    const size_t trailerAt = b.size() - 32;
    const uint8_t* t = b.data() + trailerAt;
    const size_t offsetSize = t[6];
    const size_t refSize = t[7];
    const uint64_t objects = readBigEndian(t + 8, 8);
    const uint64_t top = readBigEndian(t + 16, 8);
    const uint64_t tableAt = readBigEndian(t + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) corrupt("malformed trailer");
    if (tableAt < 8 || tableAt > trailerAt || objects > (trailerAt - tableAt) / offsetSize)
        corrupt("malformed offset table");
    if (top >= objects) corrupt("top object out of range");

    auto offsetOf = [&](uint64_t i) {
        const uint64_t at = readBigEndian(b.data() + tableAt + i * offsetSize, offsetSize);
        if (at < 8 || at >= tableAt) corrupt("object offset out of range");
        return at;
    };
    // String and data bytes of each object; containers weigh nothing themselves.
    std::vector<uint64_t> payload(objects, 0);
    for (uint64_t i = 0; i < objects; ++i) {
        const uint64_t at = offsetOf(i);
        const uint8_t marker = b[at];
        const int kind = marker >> 4;
        if (marker == 0x33) {
            if (at + 9 > tableAt) corrupt("date runs past its object area");
            const uint64_t raw = readBigEndian(b.data() + at + 1, 8);
            double seconds;
            std::memcpy(&seconds, &raw, sizeof seconds);
            if (!isRepresentableDate(seconds)) corrupt("date is outside the property-list date range");
            continue;
        }
        if (kind != 0x4 && kind != 0x5 && kind != 0x6) continue;
        uint64_t start = at + 1;
        const uint64_t count = readCount(b, marker, start, tableAt);
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        if (count > (tableAt - start) / unit) corrupt("object runs past its object area");
        payload[i] = count * unit;
        if (kind == 0x4) continue;
        for (uint64_t k = 0; k < count; ++k) {
            const uint8_t* c = b.data() + start + k * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) corrupt("string contains a NUL character");
        }
    }

    // Walk the containers reachable from the top object without recursion,
    // refusing cycles, nesting deeper than the depth limit and trees that
    // expand beyond the object and byte limits.
    struct Container {
        uint64_t refsAt = 0, refs = 0;
    };
    auto containerOf = [&](uint64_t i) {
        const uint64_t at = offsetOf(i);
        const uint8_t marker = b[at];
        const int kind = marker >> 4;
        Container c;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return c;
        uint64_t start = at + 1;
        uint64_t count = readCount(b, marker, start, tableAt);
        if (kind == 0xD) {
            if (count > std::numeric_limits<uint64_t>::max() / 2) corrupt("malformed dictionary");
            count *= 2;
        }
        if (count > (tableAt - start) / refSize) corrupt("container runs past its object area");
        c.refsAt = start;
        c.refs = count;
        return c;
    };
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objects, unseen);
    // Size of the tree under each finished object: objects and payload bytes.
    std::vector<uint64_t> expanded(objects, 1);
    std::vector<uint64_t> expandedBytes = payload;
    auto addTo = [&](uint64_t parent, uint64_t child) {
        expanded[parent] += expanded[child];
        expandedBytes[parent] += expandedBytes[child];
        if (expanded[parent] > limits.objects || expandedBytes[parent] > limits.bytes)
            corrupt("property list expands too far");
    };
    struct Frame {
        uint64_t object;
        Container container;
        uint64_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({top, containerOf(top)});
    state[top] = open;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.container.refs) {
            state[f.object] = done;
            const uint64_t finished = f.object;
            stack.pop_back();
            if (!stack.empty()) addTo(stack.back().object, finished);
            continue;
        }
        const uint64_t child = readBigEndian(b.data() + f.container.refsAt + f.next * refSize, refSize);
        ++f.next;
        if (child >= objects) corrupt("object reference out of range");
        if (state[child] == open) corrupt("object refers to itself");
        if (state[child] == done) {
            addTo(f.object, child);
            continue;
        }
        if (stack.size() >= limits.depth) corrupt("property list nests too deeply");
        state[child] = open;
        stack.push_back({child, containerOf(child)});
    }
    if (expanded[top] > limits.objects || expandedBytes[top] > limits.bytes) corrupt("property list expands too far");
}

}  // namespace

PlistValue PlistValue::fromBinary(std::span<const uint8_t> bytes) {
    static constexpr char kMagic[] = "bplist00";
    if (bytes.size() < 8 + 32 || std::memcmp(bytes.data(), kMagic, 8) != 0)
        corrupt("not a binary property list");
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) corrupt("property list too large");
    checkBeforeParsing(bytes);
    plist_t raw = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
    if (!raw) corrupt("malformed binary property list");
    Node root(raw);
    return fromNode(root.get(), 0);
}

const char* PlistValue::typeName(Type type) noexcept {
    switch (type) {
        case Type::string: return "string";
        case Type::integer: return "integer";
        case Type::real: return "real";
        case Type::boolean: return "boolean";
        case Type::date: return "date";
        case Type::data: return "data";
        case Type::array: return "array";
        case Type::dictionary: return "dictionary";
    }
    return "unknown";
}

}  // namespace platform::coding::plist

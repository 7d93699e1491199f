#include "platform/coding/plist_value.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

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

namespace {

// The bytes needed for a count or offset up to `value`: 1...8.
size_t bytesFor(uint64_t value) {
    size_t n = 1;
    while (n < 8 && value >= (uint64_t{1} << (8 * n))) ++n;
    return n;
}

// Width of an integer object as the library writes it: 1, 2, 4 or 8 bytes.
size_t integerBytes(uint64_t u) {
    return u <= 0xFF ? 1 : u <= 0xFFFF ? 2 : u <= 0xFFFFFFFFu ? 4 : 8;
}

bool isPlainAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c == 0 || c >= 0x80) return false;
    return true;
}

// Writes, byte for byte, the list the library writes for trees of
// booleans, integers, finite or infinite reals, data, ASCII text and
// containers: objects numbered depth first (a dictionary's keys and values
// interleaved, in key order), equal text, keys, integers, reals and booleans
// written once, reals that a float holds in 4 bytes, the narrowest integer,
// reference and offset widths. It copies each data value once, straight
// into the output, where the library copies it three times. Anything else
// (dates, other text, NaN) makes it give up, and the library writes the
// list as before.
class DirectWriter {
public:
    bool write(const PlistValue& root, std::vector<uint8_t>& out) {
        if (!collect(root)) return false;
        const uint64_t count = objects_.size();
        refSize_ = bytesFor(count);
        uint64_t tableAt = 8;
        for (const Object& o : objects_) tableAt += sizeOf(o);
        const size_t offsetSize = bytesFor(tableAt);
        out.clear();
        out.resize(tableAt + count * offsetSize + 32);
        std::memcpy(out.data(), "bplist00", 8);
        uint8_t* p = out.data() + 8;
        std::vector<uint64_t> offsets;
        offsets.reserve(count);
        for (const Object& o : objects_) {
            offsets.push_back(static_cast<uint64_t>(p - out.data()));
            p = put(o, p);
        }
        for (uint64_t offset : offsets) p = putBigEndian(p, offset, offsetSize);
        std::memset(p, 0, 6);
        p[6] = static_cast<uint8_t>(offsetSize);
        p[7] = static_cast<uint8_t>(refSize_);
        p = putBigEndian(p + 8, count, 8);
        p = putBigEndian(p, 0, 8);
        putBigEndian(p, tableAt, 8);
        return true;
    }

private:
    struct Object {
        const PlistValue* value = nullptr;  // or
        const std::string* key = nullptr;
        size_t firstRef = 0;  // containers: their references in refs_
        size_t refCount = 0;
    };

    static uint8_t* putBigEndian(uint8_t* p, uint64_t v, size_t size) {
        for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
        return p + size;
    }

    static bool fitsFloat(double d) {
        if (std::isinf(d)) return true;
        return std::fabs(d) <= std::numeric_limits<float>::max() && static_cast<double>(static_cast<float>(d)) == d;
    }

    static size_t countBytes(uint64_t n) { return n < 15 ? 0 : 1 + integerBytes(n); }

    uint64_t add(Object o) {
        objects_.push_back(o);
        return objects_.size() - 1;
    }

    template <class Map, class Key>
    bool shared(Map& map, const Key& key, Object o, uint64_t& index) {
        auto [it, fresh] = map.try_emplace(key, objects_.size());
        if (fresh) add(o);
        index = it->second;
        return true;
    }

    bool collect(const PlistValue& v) {
        uint64_t ignored;
        return collect(v, ignored);
    }

    bool collect(const PlistValue& v, uint64_t& index) {
        switch (v.type()) {
            case PlistValue::Type::string: {
                const std::string& s = *v.get_if<std::string>();
                if (!isPlainAscii(s)) return false;
                return shared(strings_, std::string_view(s), Object{&v}, index);
            }
            case PlistValue::Type::integer: return shared(integers_, *v.get_if<int64_t>(), Object{&v}, index);
            case PlistValue::Type::real: {
                const double d = *v.get_if<double>();
                if (std::isnan(d)) return false;
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                return shared(reals_, bits, Object{&v}, index);
            }
            case PlistValue::Type::boolean: return shared(booleans_, *v.get_if<bool>(), Object{&v}, index);
            case PlistValue::Type::data: index = add(Object{&v}); return true;
            case PlistValue::Type::array: {
                const auto& array = *v.get_if<PlistValue::Array>();
                index = add(Object{&v});
                std::vector<uint64_t> refs;
                refs.reserve(array.size());
                for (const auto& element : array) {
                    uint64_t child;
                    if (!collect(element, child)) return false;
                    refs.push_back(child);
                }
                setRefs(index, refs);
                return true;
            }
            case PlistValue::Type::dictionary: {
                const auto& dict = *v.get_if<PlistValue::Dictionary>();
                index = add(Object{&v});
                std::vector<uint64_t> keys, values;
                keys.reserve(dict.size());
                values.reserve(dict.size());
                for (const auto& [k, element] : dict) {
                    if (!isPlainAscii(k)) return false;
                    uint64_t key, value;
                    shared(keys_, std::string_view(k), Object{nullptr, &k}, key);
                    if (!collect(element, value)) return false;
                    keys.push_back(key);
                    values.push_back(value);
                }
                keys.insert(keys.end(), values.begin(), values.end());
                setRefs(index, keys);
                return true;
            }
            case PlistValue::Type::date: return false;
        }
        return false;
    }

    void setRefs(uint64_t index, const std::vector<uint64_t>& refs) {
        objects_[index].firstRef = refs_.size();
        objects_[index].refCount = refs.size();
        refs_.insert(refs_.end(), refs.begin(), refs.end());
    }

    uint64_t sizeOf(const Object& o) const {
        if (o.key) return 1 + countBytes(o.key->size()) + o.key->size();
        const PlistValue& v = *o.value;
        switch (v.type()) {
            case PlistValue::Type::string: {
                const size_t n = v.get_if<std::string>()->size();
                return 1 + countBytes(n) + n;
            }
            case PlistValue::Type::integer: return 1 + integerBytes(static_cast<uint64_t>(*v.get_if<int64_t>()));
            case PlistValue::Type::real: return fitsFloat(*v.get_if<double>()) ? 5 : 9;
            case PlistValue::Type::boolean: return 1;
            case PlistValue::Type::data: {
                const size_t n = v.get_if<Data>()->size();
                return 1 + countBytes(n) + n;
            }
            case PlistValue::Type::array: return 1 + countBytes(o.refCount) + o.refCount * refSize_;
            case PlistValue::Type::dictionary: return 1 + countBytes(o.refCount / 2) + o.refCount * refSize_;
            case PlistValue::Type::date: break;
        }
        return 0;
    }

    static uint8_t* putMarker(uint8_t* p, uint8_t kind, uint64_t n) {
        if (n < 15) {
            *p++ = static_cast<uint8_t>(kind << 4 | n);
            return p;
        }
        *p++ = static_cast<uint8_t>(kind << 4 | 0x0F);
        return putInteger(p, n);
    }

    static uint8_t* putInteger(uint8_t* p, uint64_t u) {
        const size_t size = integerBytes(u);
        *p++ = static_cast<uint8_t>(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3));
        return putBigEndian(p, u, size);
    }

    static uint8_t* putBytes(uint8_t* p, uint8_t kind, const void* data, size_t n) {
        p = putMarker(p, kind, n);
        if (n > 0) std::memcpy(p, data, n);
        return p + n;
    }

    uint8_t* put(const Object& o, uint8_t* p) const {
        if (o.key) return putBytes(p, 0x5, o.key->data(), o.key->size());
        const PlistValue& v = *o.value;
        switch (v.type()) {
            case PlistValue::Type::string: {
                const std::string& s = *v.get_if<std::string>();
                return putBytes(p, 0x5, s.data(), s.size());
            }
            case PlistValue::Type::integer: return putInteger(p, static_cast<uint64_t>(*v.get_if<int64_t>()));
            case PlistValue::Type::real: {
                const double d = *v.get_if<double>();
                if (fitsFloat(d)) {
                    const float f = static_cast<float>(d);
                    uint32_t bits;
                    std::memcpy(&bits, &f, sizeof bits);
                    *p++ = 0x22;
                    return putBigEndian(p, bits, 4);
                }
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                *p++ = 0x23;
                return putBigEndian(p, bits, 8);
            }
            case PlistValue::Type::boolean: *p++ = *v.get_if<bool>() ? 0x09 : 0x08; return p;
            case PlistValue::Type::data: {
                const Data& d = *v.get_if<Data>();
                return putBytes(p, 0x4, d.data(), d.size());
            }
            case PlistValue::Type::array:
            case PlistValue::Type::dictionary: {
                const bool dict = v.type() == PlistValue::Type::dictionary;
                p = putMarker(p, dict ? 0xD : 0xA, dict ? o.refCount / 2 : o.refCount);
                for (size_t i = 0; i < o.refCount; ++i) p = putBigEndian(p, refs_[o.firstRef + i], refSize_);
                return p;
            }
            case PlistValue::Type::date: break;
        }
        return p;
    }

    std::vector<Object> objects_;
    std::vector<uint64_t> refs_;
    size_t refSize_ = 1;
    std::unordered_map<std::string_view, uint64_t> strings_, keys_;
    std::unordered_map<int64_t, uint64_t> integers_;
    std::unordered_map<uint64_t, uint64_t> reals_;  // by bit pattern
    std::unordered_map<bool, uint64_t> booleans_;
};

}  // namespace

std::vector<uint8_t> PlistValue::toBinary() const {
    if (std::vector<uint8_t> direct; DirectWriter().write(*this, direct)) return direct;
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

namespace {

// Reads the objects our writer produces straight from checked bytes, with
// one copy of each string and data value instead of the library's three:
// booleans, integers of 1-8 bytes, 4- and 8-byte reals, data, ASCII strings,
// arrays and dictionaries with ASCII keys. Anything else (dates, UTF-16
// text, 16-byte integers, other kinds) makes it give up, and the library
// reads the whole list as before, so both give the same values.
class DirectReader {
public:
    explicit DirectReader(std::span<const uint8_t> b) : b_(b) {
        const uint8_t* t = b.data() + b.size() - 32;
        offsetSize_ = t[6];
        refSize_ = t[7];
        objects_ = readBigEndian(t + 8, 8);
        top_ = readBigEndian(t + 16, 8);
        tableAt_ = readBigEndian(t + 24, 8);
    }

    // False when the list holds something this reader leaves to the library.
    bool read(PlistValue& out) { return readObject(top_, 0, out); }

private:
    uint64_t offsetOf(uint64_t i) const {
        return readBigEndian(b_.data() + tableAt_ + i * offsetSize_, offsetSize_);
    }

    // The count after a marker, or false when it is malformed.
    bool count(uint8_t marker, uint64_t& pos, uint64_t& n) const {
        n = marker & 0x0F;
        if (n != 0x0F) return true;
        if (pos >= tableAt_ || (b_[pos] & 0xF0) != 0x10) return false;
        const size_t lengthSize = size_t{1} << (b_[pos] & 0x0F);
        if (lengthSize > 8 || pos + 1 + lengthSize > tableAt_) return false;
        n = readBigEndian(b_.data() + pos + 1, lengthSize);
        pos += 1 + lengthSize;
        return true;
    }

    bool ascii(uint64_t at, uint64_t n) const {
        for (uint64_t k = 0; k < n; ++k)
            if (b_[at + k] >= 0x80) return false;
        return true;
    }

    bool readObject(uint64_t object, size_t depth, PlistValue& out) const {
        if (object >= objects_ || depth > kMaxDepth) return false;
        const uint64_t at = offsetOf(object);
        if (at < 8 || at >= tableAt_) return false;
        const uint8_t marker = b_[at];
        uint64_t pos = at + 1;
        switch (marker >> 4) {
            case 0x0:
                if (marker != 0x08 && marker != 0x09) return false;
                out = PlistValue(marker == 0x09);
                return true;
            case 0x1: {
                const size_t size = size_t{1} << (marker & 0x0F);
                if (size > 8 || pos + size > tableAt_) return false;
                out = PlistValue(static_cast<int64_t>(readBigEndian(b_.data() + pos, size)));
                return true;
            }
            case 0x2: {
                // The writer stores a real that a float holds exactly in 4 bytes.
                if (marker == 0x22 && pos + 4 <= tableAt_) {
                    const auto raw = static_cast<uint32_t>(readBigEndian(b_.data() + pos, 4));
                    float f;
                    std::memcpy(&f, &raw, sizeof f);
                    out = PlistValue(static_cast<double>(f));
                    return true;
                }
                if (marker != 0x23 || pos + 8 > tableAt_) return false;
                const uint64_t raw = readBigEndian(b_.data() + pos, 8);
                double d;
                std::memcpy(&d, &raw, sizeof d);
                out = PlistValue(d);
                return true;
            }
            case 0x4:
            case 0x5: {
                uint64_t n = 0;
                if (!count(marker, pos, n) || n > tableAt_ - pos) return false;
                const uint8_t* p = b_.data() + pos;
                if ((marker >> 4) == 0x4) {
                    out = PlistValue(Data(p, p + n));
                    return true;
                }
                if (!ascii(pos, n)) return false;
                out = PlistValue(std::string(reinterpret_cast<const char*>(p), n));
                return true;
            }
            case 0xA: {
                uint64_t n = 0;
                if (!count(marker, pos, n) || n > (tableAt_ - pos) / refSize_) return false;
                PlistValue::Array array;
                array.reserve(n);
                for (uint64_t k = 0; k < n; ++k) {
                    array.emplace_back();
                    if (!readObject(readBigEndian(b_.data() + pos + k * refSize_, refSize_), depth + 1, array.back()))
                        return false;
                }
                out = PlistValue(std::move(array));
                return true;
            }
            case 0xD: {
                uint64_t n = 0;
                if (!count(marker, pos, n) || n > (tableAt_ - pos) / refSize_ / 2) return false;
                PlistValue::Dictionary dict;
                for (uint64_t k = 0; k < n; ++k) {
                    PlistValue key;
                    const uint64_t keyObject = readBigEndian(b_.data() + pos + k * refSize_, refSize_);
                    if (!isAsciiString(keyObject) || !readObject(keyObject, depth + 1, key)) return false;
                    PlistValue value;
                    if (!readObject(readBigEndian(b_.data() + pos + (n + k) * refSize_, refSize_), depth + 1, value))
                        return false;
                    dict.insert_or_assign(std::move(*key.get_if<std::string>()), std::move(value));
                }
                out = PlistValue(std::move(dict));
                return true;
            }
            default: return false;
        }
    }

    bool isAsciiString(uint64_t object) const {
        if (object >= objects_) return false;
        const uint64_t at = offsetOf(object);
        return at >= 8 && at < tableAt_ && (b_[at] >> 4) == 0x5;
    }

    std::span<const uint8_t> b_;
    size_t offsetSize_ = 0, refSize_ = 0;
    uint64_t objects_ = 0, top_ = 0, tableAt_ = 0;
};

}  // namespace

PlistValue PlistValue::fromBinary(std::span<const uint8_t> bytes) {
    static constexpr char kMagic[] = "bplist00";
    if (bytes.size() < 8 + 32 || std::memcmp(bytes.data(), kMagic, 8) != 0)
        corrupt("not a binary property list");
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) corrupt("property list too large");
    checkBeforeParsing(bytes);
    if (PlistValue direct; DirectReader(bytes).read(direct)) return direct;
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

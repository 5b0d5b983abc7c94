#pragma once
// The game's binary tag format (uncompressed, big-endian), enough to read a
// file, change a few tags and write every other tag back byte for byte.
// Reading is bounded: every length is checked against the bytes left before
// anything is allocated, and nesting stops at a fixed depth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::nbt {

enum Type : std::uint8_t {
    End = 0,
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    ByteArray = 7,
    String = 8,
    List = 9,
    Compound = 10,
    IntArray = 11,
    LongArray = 12,
};

inline constexpr int kMaxDepth = 512;

struct Tag {
    Type type = End;
    // Scalars and arrays: their payload bytes as stored (arrays without the
    // count). Strings: the modified UTF-8 bytes without the length.
    std::string raw;
    // List: the declared element type and the elements.
    Type element_type = End;
    std::vector<Tag> items;
    // Compound: named tags in file order.
    std::vector<std::pair<std::string, Tag>> members;

    static Tag string(std::string_view bytes);
    static Tag byte(std::int8_t value);
    static Tag compound();
    static Tag list(Type element_type);

    // Compound look-ups by exact name.
    Tag* find(std::string_view name);
    const Tag* find(std::string_view name) const;
    // Replaces the value of `name`, or appends it.
    void put(std::string name, Tag value);

    bool operator==(const Tag&) const = default;
};

// The root compound of a file; nullopt for anything that is not exactly that
// (other root type, truncated, bad lengths, unknown types, too deep). Bytes
// after the root are ignored, as the game itself does.
std::optional<Tag> read_root(std::string_view bytes);

// The root compound with an empty name; nullopt when a list holds an element
// of another type than it declares, or a string or name is too long.
std::optional<std::string> write_root(const Tag& root);

}  // namespace qv::nbt

#include "launch_watch/nbt.hpp"

namespace qv::nbt {

Tag Tag::string(std::string_view bytes) {
    Tag tag;
    tag.type = String;
    tag.raw = std::string(bytes);
    return tag;
}

Tag Tag::byte(std::int8_t value) {
    Tag tag;
    tag.type = Byte;
    tag.raw = std::string(1, static_cast<char>(value));
    return tag;
}

Tag Tag::compound() {
    Tag tag;
    tag.type = Compound;
    return tag;
}

Tag Tag::list(Type element_type) {
    Tag tag;
    tag.type = List;
    tag.element_type = element_type;
    return tag;
}

Tag* Tag::find(std::string_view name) {
    for (auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

const Tag* Tag::find(std::string_view name) const {
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

void Tag::put(std::string name, Tag value) {
    if (Tag* held = find(name)) *held = std::move(value);
    else members.emplace_back(std::move(name), std::move(value));
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t left() const { return bytes_.size() - pos_; }

    bool take(std::size_t n, std::string_view& out) {
        if (n > left()) return false;
        out = bytes_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& out) {
        std::string_view b;
        if (!take(1, b)) return false;
        out = static_cast<std::uint8_t>(b[0]);
        return true;
    }
    bool u16(std::uint16_t& out) {
        std::string_view b;
        if (!take(2, b)) return false;
        out = static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]));
        return true;
    }
    bool i32(std::int32_t& out) {
        std::string_view b;
        if (!take(4, b)) return false;
        std::uint32_t v = 0;
        for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
        out = static_cast<std::int32_t>(v);
        return true;
    }
    bool text(std::string& out) {
        std::uint16_t n = 0;
        std::string_view b;
        if (!u16(n) || !take(n, b)) return false;
        out = std::string(b);
        return true;
    }

    bool payload(Type type, Tag& tag, int depth) {
        tag.type = type;
        switch (type) {
            case Byte: return fixed(1, tag);
            case Short: return fixed(2, tag);
            case Int:
            case Float: return fixed(4, tag);
            case Long:
            case Double: return fixed(8, tag);
            case ByteArray: return array(1, tag);
            case IntArray: return array(4, tag);
            case LongArray: return array(8, tag);
            case String: return text(tag.raw);
            case List: return list(tag, depth);
            case Compound: return compound(tag, depth);
            default: return false;
        }
    }

private:
    bool fixed(std::size_t n, Tag& tag) {
        std::string_view b;
        if (!take(n, b)) return false;
        tag.raw = std::string(b);
        return true;
    }
    bool array(std::size_t width, Tag& tag) {
        std::int32_t count = 0;
        if (!i32(count) || count < 0) return false;
        if (static_cast<std::size_t>(count) > left() / width) return false;
        return fixed(static_cast<std::size_t>(count) * width, tag);
    }
    bool list(Tag& tag, int depth) {
        if (depth >= kMaxDepth) return false;
        std::uint8_t element = 0;
        std::int32_t count = 0;
        if (!u8(element) || !i32(count) || count < 0 || element > LongArray) return false;
        tag.element_type = static_cast<Type>(element);
        if (count == 0) return true;
        if (element == End) return false;
        // Every element takes at least one byte; this bounds the allocation.
        if (static_cast<std::size_t>(count) > left()) return false;
        tag.items.resize(static_cast<std::size_t>(count));
        for (Tag& item : tag.items)
            if (!payload(tag.element_type, item, depth + 1)) return false;
        return true;
    }
    bool compound(Tag& tag, int depth) {
        if (depth >= kMaxDepth) return false;
        while (true) {
            std::uint8_t type = 0;
            if (!u8(type)) return false;
            if (type == End) return true;
            if (type > LongArray) return false;
            std::string name;
            if (!text(name)) return false;
            Tag value;
            if (!payload(static_cast<Type>(type), value, depth + 1)) return false;
            tag.members.emplace_back(std::move(name), std::move(value));
        }
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    std::string out;

    bool text(std::string_view s) {
        if (s.size() > 0xFFFF) return false;
        out += static_cast<char>(s.size() >> 8);
        out += static_cast<char>(s.size() & 0xFF);
        out += s;
        return true;
    }
    void i32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    }

    bool payload(const Tag& tag) {
        switch (tag.type) {
            case Byte: return fixed(tag, 1);
            case Short: return fixed(tag, 2);
            case Int:
            case Float: return fixed(tag, 4);
            case Long:
            case Double: return fixed(tag, 8);
            case ByteArray: return array(tag, 1);
            case IntArray: return array(tag, 4);
            case LongArray: return array(tag, 8);
            case String: return text(tag.raw);
            case List: {
                if (tag.items.size() > 0x7FFFFFFF) return false;
                out += static_cast<char>(tag.element_type);
                i32(static_cast<std::uint32_t>(tag.items.size()));
                for (const Tag& item : tag.items)
                    if (item.type != tag.element_type || !payload(item)) return false;
                return true;
            }
            case Compound: {
                for (const auto& [name, value] : tag.members) {
                    if (value.type == End) return false;
                    out += static_cast<char>(value.type);
                    if (!text(name) || !payload(value)) return false;
                }
                out += static_cast<char>(End);
                return true;
            }
            default: return false;
        }
    }

private:
    bool fixed(const Tag& tag, std::size_t n) {
        if (tag.raw.size() != n) return false;
        out += tag.raw;
        return true;
    }
    bool array(const Tag& tag, std::size_t width) {
        if (tag.raw.size() % width != 0 || tag.raw.size() / width > 0x7FFFFFFF) return false;
        i32(static_cast<std::uint32_t>(tag.raw.size() / width));
        out += tag.raw;
        return true;
    }
};

}  // namespace

std::optional<Tag> read_root(std::string_view bytes) {
    Reader reader(bytes);
    std::uint8_t type = 0;
    std::string name;
    if (!reader.u8(type) || type != Compound || !reader.text(name)) return std::nullopt;
    Tag root;
    if (!reader.payload(Compound, root, 0)) return std::nullopt;
    return root;
}

std::optional<std::string> write_root(const Tag& root) {
    if (root.type != Compound) return std::nullopt;
    Writer writer;
    writer.out += static_cast<char>(Compound);
    writer.text("");
    if (!writer.payload(root)) return std::nullopt;
    return std::move(writer.out);
}

}  // namespace qv::nbt

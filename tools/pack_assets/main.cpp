// qv-pack-assets: compiles a folder into an asset table (see src/shell/assets.hpp).
//
//   qv-pack-assets --dir DIR --symbol NAME --cpp OUT.cpp --blob OUT.bin [--no-hashes]
//
// Writes OUT.bin (every file Brotli-compressed, concatenated) and OUT.cpp, which
// pulls OUT.bin in with .incbin and defines qv::generated::NAME. Including the
// bytes by the assembler keeps the compile fast for multi-megabyte folders.
// The output depends only on the folder's contents and the arguments.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string text;
};

[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

struct File {
    std::string key;  // "/" + relative path
    fs::path source;
    std::string bytes;
    std::string compressed;
};

struct Page {
    std::string key;
    std::vector<std::string> sources;
};

// ---- names -----------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The key becomes part of a URL and of generated source: refuse anything
// that could be read two ways.
void check_name(const std::string& name, const std::string& shown) {
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) fail("name contains NUL: " + shown);
        if (c == '\\') fail("name contains a backslash: " + shown);
        if (c < 0x20 || c == 0x7F) fail("name contains a control character: " + shown);
    }
    if (!valid_utf8(name)) fail("name is not valid UTF-8: " + shown);
}

// Printable form of a path for messages, whatever its bytes.
std::string printable(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    auto tail = s.substr(s.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---- walking -----------------------------------------------------------------

std::vector<File> walk(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) fail("not a folder: " + printable(root.native()));

    std::vector<File> files;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) fail("cannot read " + printable(root.native()) + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) fail("cannot read " + printable(root.native()) + ": " + ec.message());
        const fs::path rel = it->path().lexically_relative(root);
        const std::string rel_text = rel.generic_string();
        const std::string shown = printable(rel_text);
        check_name(it->path().filename().native(), shown);

        auto status = it->symlink_status(ec);
        if (ec) fail("cannot stat " + shown + ": " + ec.message());
        if (fs::is_symlink(status)) fail("refusing link: " + shown);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) fail("not a regular file: " + shown);
        files.push_back(File{"/" + rel_text, it->path(), {}, {}});
    }
    if (ec) fail("cannot read " + printable(root.native()) + ": " + ec.message());

    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    return files;
}

std::string read_file(const fs::path& path, const std::string& shown) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + shown);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail("cannot read " + shown);
    return bytes;
}

// ---- compression and hashing -------------------------------------------------

std::string compress(const std::string& bytes, const std::string& shown) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
    if (cap == 0) fail("too large to compress: " + shown);
    std::string out(cap, '\0');
    std::size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fail("compression failed: " + shown);
    }
    out.resize(size);

    // Check the round trip here rather than discover a bad table at run time.
    std::string back(bytes.size(), '\0');
    uint8_t spare = 0;
    std::size_t back_size = back.size();
    auto rc = BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                                      back.empty() ? &spare : reinterpret_cast<uint8_t*>(back.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || back != bytes) fail("compression does not round-trip: " + shown);
    return out;
}

std::string hash_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// ---- inline scripts of an HTML page -------------------------------------------

// Enough of the HTML tokenizer to find the script elements a browser would run
// from this document: comments, quoted attribute values and raw-text elements
// are skipped so that "<script" inside them is not taken for a tag.
class InlineScriptScanner {
public:
    InlineScriptScanner(std::string_view html, std::string shown) : s_(html), shown_(std::move(shown)) {}

    std::vector<std::string> scripts() {
        std::vector<std::string> found;
        while (i_ < s_.size()) {
            if (s_[i_] != '<') {
                ++i_;
                continue;
            }
            if (s_.substr(i_, 4) == "<!--") {
                auto end = s_.find("-->", i_ + 4);
                i_ = end == std::string_view::npos ? s_.size() : end + 3;
            } else if (i_ + 1 < s_.size() && (s_[i_ + 1] == '!' || s_[i_ + 1] == '?' || s_[i_ + 1] == '/')) {
                auto end = s_.find('>', i_);
                i_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else if (i_ + 1 < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_ + 1]))) {
                element(found);
            } else {
                ++i_;
            }
        }
        return found;
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    void element(std::vector<std::string>& found) {
        ++i_;  // '<'
        std::size_t start = i_;
        while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') ++i_;
        const std::string name = lower(s_.substr(start, i_ - start));
        std::map<std::string, std::string> attrs = attributes();

        static const std::vector<std::string> raw_text = {"style",   "textarea", "title",   "xmp",
                                                          "iframe",  "noembed",  "noframes", "noscript",
                                                          "plaintext"};
        if (name == "script") {
            auto end = find_close("script");
            if (end == std::string_view::npos) fail("unterminated <script> in " + shown_);
            std::string text(s_.substr(i_, end - i_));
            if (!attrs.contains("src") && runs(attrs)) found.push_back(normalise_newlines(text));
            i_ = end;
        } else if (std::find(raw_text.begin(), raw_text.end(), name) != raw_text.end()) {
            auto end = find_close(name);
            i_ = end == std::string_view::npos ? s_.size() : end;
        }
    }

    std::map<std::string, std::string> attributes() {
        std::map<std::string, std::string> attrs;
        while (i_ < s_.size()) {
            while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == '/')) ++i_;
            if (i_ >= s_.size()) break;
            if (s_[i_] == '>') {
                ++i_;
                break;
            }
            std::size_t start = i_;
            while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=') ++i_;
            if (i_ == start) ++i_;  // a stray '=' starts a name of its own
            std::string name = lower(s_.substr(start, i_ - start));
            std::string value;
            std::size_t k = i_;
            while (k < s_.size() && is_space(s_[k])) ++k;
            if (k < s_.size() && s_[k] == '=') {
                i_ = k + 1;
                while (i_ < s_.size() && is_space(s_[i_])) ++i_;
                if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
                    char quote = s_[i_++];
                    auto end = s_.find(quote, i_);
                    if (end == std::string_view::npos) end = s_.size();
                    value = std::string(s_.substr(i_, end - i_));
                    i_ = std::min(end + 1, s_.size());
                } else {
                    std::size_t vstart = i_;
                    while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != '>') ++i_;
                    value = std::string(s_.substr(vstart, i_ - vstart));
                }
            }
            attrs.emplace(std::move(name), std::move(value));  // the first of a repeated name counts
        }
        return attrs;
    }

    // Position of "</name" (any case) from i_, or npos.
    std::size_t find_close(std::string_view name) const {
        for (std::size_t k = s_.find("</", i_); k != std::string_view::npos; k = s_.find("</", k + 2)) {
            if (lower(s_.substr(k + 2, name.size())) != name) continue;
            std::size_t after = k + 2 + name.size();
            if (after >= s_.size() || is_space(s_[after]) || s_[after] == '/' || s_[after] == '>') return k;
        }
        return std::string_view::npos;
    }

    // Scripts whose type makes them data blocks never run, so they get no hash.
    static bool runs(const std::map<std::string, std::string>& attrs) {
        auto it = attrs.find("type");
        if (it == attrs.end()) return true;
        std::string type = it->second;
        auto first = type.find_first_not_of(" \t\n\r\f");
        auto last = type.find_last_not_of(" \t\n\r\f");
        type = first == std::string::npos ? std::string() : lower(type.substr(first, last - first + 1));
        static const std::vector<std::string> script_types = {
            "",
            "module",
            "text/javascript",
            "application/javascript",
            "application/ecmascript",
            "application/x-ecmascript",
            "application/x-javascript",
            "text/ecmascript",
            "text/javascript1.0",
            "text/javascript1.1",
            "text/javascript1.2",
            "text/javascript1.3",
            "text/javascript1.4",
            "text/javascript1.5",
            "text/jscript",
            "text/livescript",
            "text/x-ecmascript",
            "text/x-javascript",
        };
        return std::find(script_types.begin(), script_types.end(), type) != script_types.end();
    }

    // The browser hashes the text after its input stream turned CR LF and CR into LF.
    static std::string normalise_newlines(const std::string& text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '\r') {
                out.push_back('\n');
                if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
            } else {
                out.push_back(text[k]);
            }
        }
        return out;
    }

    std::string_view s_;
    std::string shown_;
    std::size_t i_ = 0;
};

// ---- output --------------------------------------------------------------------

// A C++ string literal; every byte outside plain ASCII as a three-digit octal escape.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

bool valid_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    if (s.starts_with("__") || (s.size() > 1 && s[0] == '_' && std::isupper(static_cast<unsigned char>(s[1])))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string generate(const std::string& symbol, const fs::path& blob_path, const std::vector<File>& files,
                     const std::vector<std::string>& script_hashes, const std::vector<Page>& pages) {
    std::size_t total = 0;
    for (const auto& f : files) total += f.compressed.size();
    const std::string blob = "qv_assets_blob_" + symbol;

    std::ostringstream o;
    o << "// Generated by qv-pack-assets. Do not edit.\n"
         "#include \"shell/assets.hpp\"\n\n"
         "#include <span>\n"
         "#include <string_view>\n\n"
         "using namespace std::string_view_literals;\n\n";
    if (total > 0) {
        const std::string asm_text = ".pushsection .rodata." + blob + ",\"a\",@progbits\n" +
                                     ".balign 16\n"
                                     ".globl " + blob + "\n"
                                     ".hidden " + blob + "\n"
                                     ".type " + blob + ",@object\n" +
                                     blob + ":\n"
                                     ".incbin \"" + blob_path.native() + "\"\n"
                                     ".size " + blob + ", .-" + blob + "\n"
                                     ".popsection\n";
        // One literal per line keeps the generated file readable.
        o << "asm(";
        std::size_t from = 0;
        for (std::size_t nl = asm_text.find('\n'); nl != std::string::npos; nl = asm_text.find('\n', from)) {
            o << "\n    " << literal(asm_text.substr(from, nl + 1 - from));
            from = nl + 1;
        }
        o << ");\n\n"
          << "extern \"C\" [[gnu::visibility(\"hidden\")]] const unsigned char " << blob << "[" << total << "];\n\n";
    }
    o << "namespace qv::generated {\n"
         "namespace {\n\n";

    if (!files.empty()) {
        o << "constinit const qv::shell::AssetEntry entries[] = {\n";
        std::size_t offset = 0;
        for (const auto& f : files) {
            o << "    {" << literal(f.key) << "sv, " << blob << " + " << offset << ", " << f.compressed.size()
              << "u, " << f.bytes.size() << "u},\n";
            offset += f.compressed.size();
        }
        o << "};\n\n";
    }
    if (!script_hashes.empty()) {
        o << "constinit const std::string_view script_hashes[] = {\n";
        for (const auto& h : script_hashes) o << "    " << literal(h) << "sv,\n";
        o << "};\n\n";
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].sources.empty()) continue;
        o << "constinit const std::string_view inline_" << p << "[] = {\n";
        for (const auto& h : pages[p].sources) o << "    " << literal(h) << "sv,\n";
        o << "};\n\n";
    }
    if (!pages.empty()) {
        o << "constinit const qv::shell::InlineHashes inline_hashes[] = {\n";
        for (std::size_t p = 0; p < pages.size(); ++p) {
            o << "    {" << literal(pages[p].key) << "sv, ";
            if (pages[p].sources.empty()) {
                o << "{}";
            } else {
                o << "inline_" << p;
            }
            o << "},\n";
        }
        o << "};\n\n";
    }

    o << "}  // namespace\n\n"
      << "extern const qv::shell::AssetTable " << symbol << ";\n"
      << "constinit const qv::shell::AssetTable " << symbol << "{\n"
      << "    " << (files.empty() ? "{}" : "entries") << ",\n"
      << "    " << (script_hashes.empty() ? "{}" : "script_hashes") << ",\n"
      << "    " << (pages.empty() ? "{}" : "inline_hashes") << ",\n"
      << "};\n\n"
      << "}  // namespace qv::generated\n";
    return o.str();
}

// Written beside the target and renamed, so a failed run leaves no half file.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot write " + printable(tmp.native()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) fail("cannot write " + printable(tmp.native()));
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        fail("cannot write " + printable(path.native()));
    }
}

struct Options {
    fs::path dir;
    std::string symbol;
    fs::path cpp;
    fs::path blob;
    bool hashes = true;
};

Options parse(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--dir") {
            opt.dir = value();
        } else if (arg == "--symbol") {
            opt.symbol = value();
        } else if (arg == "--cpp") {
            opt.cpp = value();
        } else if (arg == "--blob") {
            opt.blob = value();
        } else if (arg == "--no-hashes") {
            opt.hashes = false;
        } else {
            fail("unknown argument: " + printable(arg));
        }
    }
    if (opt.dir.empty() || opt.symbol.empty() || opt.cpp.empty() || opt.blob.empty()) {
        fail("usage: qv-pack-assets --dir DIR --symbol NAME --cpp OUT.cpp --blob OUT.bin [--no-hashes]");
    }
    if (!valid_identifier(opt.symbol)) fail("not a C++ identifier: " + printable(opt.symbol));
    opt.blob = fs::absolute(opt.blob);
    for (char c : opt.blob.native()) {
        // The path is quoted for the assembler.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            fail("unsupported character in output path: " + printable(opt.blob.native()));
        }
    }
    return opt;
}

int run(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::vector<File> files = walk(opt.dir);

    std::vector<std::string> script_hashes;
    std::vector<Page> pages;
    std::string blob;
    for (auto& f : files) {
        const std::string shown = printable(f.key);
        f.bytes = read_file(f.source, shown);
        f.compressed = compress(f.bytes, shown);
        blob += f.compressed;
        if (!opt.hashes) continue;
        if (ends_with_ci(f.key, ".js") || ends_with_ci(f.key, ".mjs")) {
            script_hashes.push_back(hash_source(f.bytes));
        } else if (ends_with_ci(f.key, ".html")) {
            Page page{f.key, {}};
            for (const auto& text : InlineScriptScanner(f.bytes, shown).scripts()) {
                page.sources.push_back(hash_source(text));
            }
            std::sort(page.sources.begin(), page.sources.end());
            pages.push_back(std::move(page));
        }
    }
    std::sort(script_hashes.begin(), script_hashes.end());

    write_file(opt.blob, blob);
    write_file(opt.cpp, generate(opt.symbol, opt.blob, files, script_hashes, pages));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::cerr << "qv-pack-assets: " << f.text << '\n';
    } catch (const std::exception& e) {
        std::cerr << "qv-pack-assets: " << e.what() << '\n';
    }
    return 1;
}

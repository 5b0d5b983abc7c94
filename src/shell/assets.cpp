/*
 * Answers page requests from a table of Brotli-compressed files held in memory. A request path is
 * percent-decoded, tried as a few candidate keys by binary search, and falls back to /index.html;
 * the entry found is then decompressed for the reply. The content type comes from the key that was
 * served, not from the path requested, and an HTML reply also gets a policy built from the table's
 * script hashes. Nothing is cached or changed between calls, so a repeated request decompresses
 * again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qv::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nothing when an escape is malformed or decodes to NUL: such a path can
// name no entry.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the input: "%2" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%2F" passes.
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again, so
            // "%2541" ends as "%41".
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// Only `s` is lowered, and only for ASCII letters, so `suffix` must already be lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    auto tail = s.substr(s.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        return a == b;
    });
}

}  // namespace

// The copied table holds spans, not the bytes, so the arrays behind it must outlive this object.
AssetSource::AssetSource(const AssetTable& table) : table_(table) {}

const AssetEntry* AssetSource::find(std::string_view path) const {
    auto entries = table_.entries;
    // Relies on the entries being sorted by path; in an unsorted table existing keys could be
    // missed.
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == entries.end() || it->path != path) return nullptr;
    // Points into the table's own array, not the local span, so it stays valid after the return.
    return &*it;
}

std::optional<std::string> AssetSource::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    std::string out(entry->original_size, '\0');
    // The decoder wants a writable pointer even for an empty result.
    unsigned char spare = 0;
    auto* dst = out.empty() ? &spare : reinterpret_cast<unsigned char*>(out.data());
    std::size_t decoded = out.size();
    // `decoded` goes in as the room available and comes back as the bytes written. A stream longer
    // than original_size fails for lack of room, a shorter one fails the size comparison.
    auto rc = BrotliDecoderDecompress(entry->size, entry->data, &decoded, dst);
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size) return std::nullopt;
    return out;
}

std::vector<std::string> AssetSource::hash_sources(std::string_view html_path) const {
    std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
    for (const auto& page : table_.inline_hashes) {
        if (page.html_path == html_path) {
            out.insert(out.end(), page.sources.begin(), page.sources.end());
            break;
        }
    }
    return out;
}

AssetSource::Reply AssetSource::serve(std::string_view request_path,
                                      std::string_view ipc_origin) const {
    const AssetEntry* entry = nullptr;
    if (auto decoded = percent_decode(request_path)) {
        std::string_view p = *decoded;
        if (p.starts_with('/')) p.remove_prefix(1);
        if (p.ends_with('/')) p.remove_suffix(1);
        // "/docs/" loses one slash at both ends and is tried as "/docs", "/docs.html" and
        // "/docs/index.html". "/" becomes empty and so asks for "/index.html".
        std::string base = "/" + std::string(p.empty() ? std::string_view("index.html") : p);
        for (const char* suffix : {"", ".html", "/index.html"}) {
            entry = find(base + suffix);
            if (entry != nullptr) break;
        }
    }
    // Reached by unknown paths and by those that failed to decode.
    if (entry == nullptr) entry = find("/index.html");

    Reply reply;
    if (entry == nullptr) {
        reply.content_type = std::string(content_type_for(""));
        return reply;
    }
    reply.path = std::string(entry->path);
    reply.body = get(entry->path).value_or(std::string());
    reply.content_type = std::string(content_type_for(reply.path));
    // An exact comparison: adding a charset to the .html type in content_type_for would leave
    // pages without their policy.
    if (reply.content_type == "text/html") {
        reply.csp = content_security_policy(hash_sources(reply.path), ipc_origin);
    }
    return reply;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".html", "text/html"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".json", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
    }};
    // Looks at the last segment alone, so the dot in "/a.js/readme" does not count.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& [ext, type] : types) {
        // A bare ".png" is a hidden file without an extension.
        if (name.size() > ext.size() && ends_with_ci(name, ext)) return type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& script_sources,
                                    std::string_view ipc_origin) {
    std::string script = "script-src 'self'";
    for (const auto& source : script_sources) {
        script += ' ';
        script += source;
    }
    std::string connect = "connect-src ipc: " + std::string(ipc_origin);
    // Holds views of `script` and `connect`, so both must be complete by now and stay unchanged
    // until the loop has joined them.
    const std::array<std::string_view, 7> directives{
        "default-src 'self'",
        script,
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:",
        connect,
        "object-src 'none'",
        "base-uri 'self'",
    };
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace qv::shell

#pragma once
// The page's files, compiled into the executable by qv-pack-assets, and the
// rules by which the app scheme answers a request from them.
//
// A table is produced with the CMake function qv_embed_assets(... SYMBOL name)
// and reached through a declaration of its symbol:
//     namespace qv::generated { extern const qv::shell::AssetTable name; }
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

struct AssetEntry {
    std::string_view path;      // "/" + path inside the folder, "/" separators
    const unsigned char* data;  // Brotli stream
    std::size_t size;           // bytes at data
    std::size_t original_size;  // bytes after decompression
};

struct InlineHashes {
    std::string_view html_path;
    std::span<const std::string_view> sources;  // hash sources of the page's inline scripts
};

struct AssetTable {
    std::span<const AssetEntry> entries;             // sorted by path (byte order)
    std::span<const std::string_view> script_hashes;  // one per .js/.mjs file, sorted
    std::span<const InlineHashes> inline_hashes;      // one per HTML page
};

class AssetSource {
public:
    explicit AssetSource(const AssetTable& table);

    // Decompressed bytes of the entry with exactly this key, or nothing.
    std::optional<std::string> get(std::string_view path) const;

    // The script hash sources, then the inline ones of this page.
    std::vector<std::string> hash_sources(std::string_view html_path) const;

    struct Reply {
        std::string path;  // key that was served; empty when not even /index.html exists
        std::string body;
        std::string content_type;
        std::optional<std::string> csp;  // Content-Security-Policy, HTML only
    };

    // Answers a request path of the app origin from the table alone; unknown
    // paths get /index.html.
    Reply serve(std::string_view request_path, std::string_view ipc_origin) const;

    std::size_t size() const { return table_.entries.size(); }

private:
    const AssetEntry* find(std::string_view path) const;

    AssetTable table_;
};

std::string_view content_type_for(std::string_view path);

// The page's policy; script_sources are appended to "script-src 'self'".
std::string content_security_policy(const std::vector<std::string>& script_sources,
                                    std::string_view ipc_origin);

}  // namespace qv::shell

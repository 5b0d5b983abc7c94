// Answers request paths from the launcher's own embedded page table, the way
// the app scheme does, so the page tests can hold their server to it.
// Usage: qv_page_assets <ipc-origin> <request-path>...
// Prints one line per path: served key, content type, SHA-256 of the body
// (hex) and the Content-Security-Policy header (empty when none), tab-separated.
// Usage: qv_page_assets --table
// Prints the table itself: "entry", key and SHA-256 of the stored file after
// decompression; then "script" and each script hash source; then "inline",
// the page and each of its inline hash sources.
#include <cstdio>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "support/crypto.hpp"

namespace qv::generated {
extern const qv::shell::AssetTable page_ui;
}

namespace {

std::string hex_sha256(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (auto byte : qv::sha256(bytes)) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

int print_table(const qv::shell::AssetTable& table) {
    const qv::shell::AssetSource source(table);
    for (const auto& entry : table.entries) {
        const auto bytes = source.get(entry.path);
        if (!bytes) {
            std::fprintf(stderr, "entry %.*s does not decompress\n", static_cast<int>(entry.path.size()),
                         entry.path.data());
            return 1;
        }
        std::printf("entry\t%.*s\t%s\n", static_cast<int>(entry.path.size()), entry.path.data(),
                    hex_sha256(*bytes).c_str());
    }
    for (const auto& hash : table.script_hashes) {
        std::printf("script\t%.*s\n", static_cast<int>(hash.size()), hash.data());
    }
    for (const auto& page : table.inline_hashes) {
        std::printf("inline\t%.*s", static_cast<int>(page.html_path.size()), page.html_path.data());
        for (const auto& hash : page.sources) std::printf("\t%.*s", static_cast<int>(hash.size()), hash.data());
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--table") return print_table(qv::generated::page_ui);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ipc-origin> <request-path>...\n", argv[0]);
        return 2;
    }
    const qv::shell::AssetSource source(qv::generated::page_ui);
    for (int i = 2; i < argc; ++i) {
        const auto reply = source.serve(argv[i], argv[1]);
        const std::string hex = hex_sha256(reply.body);
        std::printf("%s\t%s\t%s\t%s\n", reply.path.c_str(), reply.content_type.c_str(), hex.c_str(),
                    reply.csp.value_or("").c_str());
    }
    return 0;
}

// Answers request paths from the launcher's own embedded page table, the way
// the app scheme does, so the page tests can hold their server to it.
// Usage: qv_page_assets <ipc-origin> <request-path>...
// Prints one line per path: served key, content type, SHA-256 of the body
// (hex) and the Content-Security-Policy header (empty when none), tab-separated.
#include <cstdio>
#include <string>

#include "shell/assets.hpp"
#include "support/crypto.hpp"

namespace qv::generated {
extern const qv::shell::AssetTable page_ui;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ipc-origin> <request-path>...\n", argv[0]);
        return 2;
    }
    const qv::shell::AssetSource source(qv::generated::page_ui);
    for (int i = 2; i < argc; ++i) {
        const auto reply = source.serve(argv[i], argv[1]);
        std::string hex;
        static constexpr char kDigits[] = "0123456789abcdef";
        for (auto byte : qv::sha256(reply.body)) {
            hex.push_back(kDigits[byte >> 4]);
            hex.push_back(kDigits[byte & 0x0f]);
        }
        std::printf("%s\t%s\t%s\t%s\n", reply.path.c_str(), reply.content_type.c_str(), hex.c_str(),
                    reply.csp.value_or("").c_str());
    }
    return 0;
}

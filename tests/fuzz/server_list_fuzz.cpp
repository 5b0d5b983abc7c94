// Feeds arbitrary bytes to the server-list reader: it must refuse or accept
// without crashing, and whatever it accepts and edits must write back and
// read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launch_watch/nbt.hpp"
#include "launch_watch/server_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto root = qv::nbt::read_root(bytes)) {
        auto written = qv::nbt::write_root(*root);
        if (!written || !qv::nbt::read_root(*written)) std::abort();
    }
    if (size == 0) return 0;
    auto edit = qv::launch::edit_server_list(bytes, "play.quorvale.net", "Embercrest");
    if (edit && edit->changed) {
        if (auto out = qv::nbt::write_root(edit->root)) {
            auto again = qv::launch::edit_server_list(*out, "play.quorvale.net", "Embercrest");
            if (!again || again->changed) std::abort();
        }
    }
    return 0;
}

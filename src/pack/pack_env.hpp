#pragma once
// What a pack job depends on besides its arguments: the trusted publisher and
// source, the network time limits, and the file layer's fault seam.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "support/file_io.hpp"

namespace qv::pack {

// The file layer of the pack job, under the names its sources use.
using FsOp = qv::FsOp;
using FsFault = qv::FsFault;
using FileIo = qv::FileIo;
using qv::partial_name;
using qv::partial_of_ended_job;
using qv::remove_ended_partials;
using qv::remove_ended_partials_below;
using qv::time_stamp;

struct PackEnv {
    // Standard Base64 of the publisher's Ed25519 key, white space allowed around it.
    std::string publisher_key_text;
    // The only pack source a manifest is accepted from.
    std::string builtin_source;
    std::string server_id;
    std::chrono::milliseconds connect_timeout{5000};
    // Longest wait for a reply, and between two reads of its body.
    std::chrono::milliseconds idle_timeout{120000};
    FsFault fault;
    // The pre-launch verification's wait for a reply and for each read, and
    // its limit for connecting.
    std::chrono::milliseconds verify_timeout{15000};
    // Threads that hash pack files before a launch; 0 chooses from the
    // machine. `fault` is then called from all of them.
    std::size_t verify_threads = 0;

    // The built-in values of this build.
    static PackEnv standard();
};

// Block size of every read, hash and copy of a pack job.
inline constexpr std::size_t kBlockSize = 65536;

}  // namespace qv::pack

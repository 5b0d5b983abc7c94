#pragma once
// A stand-in for the desktop's opener on PATH that records what it was asked to open.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scratch.hpp"

namespace qv::test {

// A stand-in for the desktop's opener that records what it was asked to open.
class FakeOpener {
public:
    FakeOpener() : bin_(make_bin(dir_)), log_(dir_.path() / "opened.txt"), path_("PATH", bin_.string()) {
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }
    std::string opened(std::size_t lines) {
        for (int i = 0; i < 200; ++i) {
            std::string text = read_file(log_);
            if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(lines)) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_file(log_);
    }
    void remove() { std::filesystem::remove(bin_ / "xdg-open"); }

private:
    static std::filesystem::path make_bin(const TempDir& dir) {
        std::filesystem::create_directories(dir.path() / "bin");
        return dir.path() / "bin";
    }

    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path log_;
    ScopedEnv path_;
};

}  // namespace qv::test

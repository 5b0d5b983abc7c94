#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "update/helper.hpp"

int main(int argc, char** argv) {
    // The update helper is this executable in another mode; it starts no window.
    if (auto code = qv::update::maybe_run_update_helper(argc, argv)) return *code;
    qv::update::resume_interrupted_restore(argv);
    std::vector<std::string> args(argv, argv + argc);
    const int code = qv::app::run(args);
    std::fflush(nullptr);
    // Worker threads may still run; ending here keeps them away from static destructors.
    std::_Exit(code);
}

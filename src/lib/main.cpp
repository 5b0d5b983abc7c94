#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int code = qv::app::run(args);
    std::fflush(nullptr);
    // Worker threads may still run; ending here keeps them away from static destructors.
    std::_Exit(code);
}

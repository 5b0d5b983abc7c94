#pragma once
#include <string>
#include <vector>

namespace qv::app {

// The launcher's start routine; returns the process exit code.
int run(const std::vector<std::string>& argv);

}  // namespace qv::app

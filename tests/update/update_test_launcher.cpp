// A small stand-in for the launcher executable that the crash tests copy to
// the install path again and again: with QV_TEST_HOST_MODE=confirm it
// confirms its health by writing the marker that QUORVALE_UPDATE_HEALTH
// names; it always exits with 0.
#include <cstdlib>
#include <fstream>
#include <string_view>

int main() {
    const char* mode = std::getenv("QV_TEST_HOST_MODE");
    const char* health = std::getenv("QUORVALE_UPDATE_HEALTH");
    if (mode != nullptr && std::string_view(mode) == "confirm" && health != nullptr && *health != '\0')
        std::ofstream(health, std::ios::binary | std::ios::trunc) << "ready";
    return 0;
}

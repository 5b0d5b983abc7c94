// Watches the X screen while a window program starts and describes every
// picture that differs from the one before, as a line
//
//   frame <index> <wall clock ns> shown <x0> <y0> <x1> <y1> colours <n>
//         content <x0> <y0> <x1> <y1> first <rrggbb>          (on one line)
//
// "shown" boxes the pixels that differ from the screen as it was at start,
// "colours" counts their colours (up to 16) and "first" is the first of
// them; "content" boxes those that are not the background colour given as
// the first argument (an empty box is "0 0 0 0"). With a second argument,
// every picture is also written there as frame-<index>.ppm. Stops when a
// line arrives on standard input.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void add(int x, int y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    bool empty() const { return x1 < 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: frame_watch <background rrggbb> [dump folder]\n");
        return 2;
    }
    const std::uint32_t background = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
    const char* dump = argc > 2 ? argv[2] : nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "frame_watch: no X display with MIT-SHM\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &shm, width, height);
    if (!image || image->bits_per_pixel != 32) return 1;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return 1;
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) return 1;

    auto grab = [&] {
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) *
                                                                                       image->bytes_per_line);
            for (int x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = row[x] & 0xffffffu;
        }
        return pixels;
    };
    const std::vector<std::uint32_t> empty = grab();
    std::printf("screen %d %d\n", width, height);
    std::fflush(stdout);
    std::vector<std::uint32_t> previous = empty;
    int index = 0;
    while (true) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) > 0) break;
        const std::int64_t at = now_ns();
        std::vector<std::uint32_t> pixels = grab();
        if (pixels != previous) {
            Box shown, content;
            std::vector<std::uint32_t> colours;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
                    if (p == empty[static_cast<std::size_t>(y) * width + x]) continue;
                    shown.add(x, y);
                    if (colours.size() < 16 && std::find(colours.begin(), colours.end(), p) == colours.end())
                        colours.push_back(p);
                    if (p != background) content.add(x, y);
                }
            if (shown.empty()) shown = Box{0, 0, -1, -1};
            if (content.empty()) content = Box{0, 0, -1, -1};
            std::printf("frame %d %lld shown %d %d %d %d colours %zu content %d %d %d %d first %06x\n", index,
                        static_cast<long long>(at), shown.x0, shown.y0, shown.x1 + 1, shown.y1 + 1, colours.size(),
                        content.x0, content.y0, content.x1 + 1, content.y1 + 1, colours.empty() ? 0u : colours[0]);
            std::fflush(stdout);
            if (dump) {
                char path[4096];
                std::snprintf(path, sizeof path, "%s/frame-%03d.ppm", dump, index);
                if (FILE* f = std::fopen(path, "wb")) {
                    std::fprintf(f, "P6 %d %d 255\n", width, height);
                    for (std::uint32_t p : pixels) {
                        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                                      static_cast<unsigned char>(p >> 8),
                                                      static_cast<unsigned char>(p)};
                        std::fwrite(rgb, 1, 3, f);
                    }
                    std::fclose(f);
                }
            }
            ++index;
            previous = std::move(pixels);
        }
        usleep(3000);
    }
    return 0;
}

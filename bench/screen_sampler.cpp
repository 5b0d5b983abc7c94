// Watches the whole X screen while a window program starts, for the start-up
// benchmark: it grabs the root window every few milliseconds (MIT-SHM), keeps
// a hash of every 16x16 tile per grab, and stops when a line arrives on
// standard input. It then prints, as wall-clock nanoseconds:
//
//   first_content <ns>  the first grab in which the pixels that differ from
//                       the empty screen hold more than one colour (something
//                       beyond an empty window rectangle is shown)
//   painted <ns>        the first grab from which on every tile that stays
//                       still at the end equals the final grab, and no more
//                       tiles differ from the final grab than while settled
//                       (an animation or a caret may keep moving)
//
// plus "samples", "animated_tiles", "window_tiles" and "quiet" lines, so that
// a wrong end shows. After the stop line it goes on grabbing until something
// is shown and the screen has been quiet (at most 1% of its tiles changing)
// for `settle` seconds (argument, default 2), or for at most 20 seconds; the
// last `settle` seconds are taken as the settled screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kTile = 16;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Sample {
    std::int64_t at;
    bool content;
    std::vector<std::uint64_t> tiles;
};

struct Grabber {
    Display* display = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    int width = 0, height = 0, columns = 0, rows = 0;

    bool open() {
        display = XOpenDisplay(nullptr);
        if (!display || !XShmQueryExtension(display)) return false;
        const int screen = DefaultScreen(display);
        width = DisplayWidth(display, screen);
        height = DisplayHeight(display, screen);
        columns = (width + kTile - 1) / kTile;
        rows = (height + kTile - 1) / kTile;
        image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                nullptr, &shm, width, height);
        if (!image || image->bits_per_pixel != 32) return false;
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
        if (shm.shmid < 0) return false;
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        const bool attached = XShmAttach(display, &shm);
        XSync(display, False);
        shmctl(shm.shmid, IPC_RMID, nullptr);
        return attached;
    }

    std::uint32_t pixel(int x, int y) const {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) *
                                                                                   image->bytes_per_line);
        return row[x] & 0xffffffu;
    }

    // Grabs the screen; the tile hashes and whether the pixels that differ
    // from `empty` hold more than one colour.
    Sample grab(const std::vector<std::uint32_t>* empty) {
        Sample sample{now_ns(), false, std::vector<std::uint64_t>(static_cast<std::size_t>(columns) * rows)};
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        bool seen = false;
        std::uint32_t first = 0;
        for (int y = 0; y < height; ++y) {
            std::uint64_t* tiles = &sample.tiles[static_cast<std::size_t>(y / kTile) * columns];
            for (int x = 0; x < width; ++x) {
                const std::uint32_t p = pixel(x, y);
                std::uint64_t& h = tiles[x / kTile];
                h = (h ^ p) * 0x100000001b3ull + static_cast<std::uint64_t>(x % kTile);
                if (empty && !sample.content && p != (*empty)[static_cast<std::size_t>(y) * width + x]) {
                    if (!seen) {
                        seen = true;
                        first = p;
                    } else if (p != first) {
                        sample.content = true;
                    }
                }
            }
        }
        return sample;
    }

    std::vector<std::uint32_t> pixels() const {
        std::vector<std::uint32_t> all(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) all[static_cast<std::size_t>(y) * width + x] = pixel(x, y);
        return all;
    }
};

bool stop_requested() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, 0) > 0;
}

std::size_t differing(const Sample& a, const Sample& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.tiles.size(); ++i) n += a.tiles[i] != b.tiles[i];
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const double settle = argc > 1 ? std::atof(argv[1]) : 2.0;
    const long interval_us = argc > 2 ? std::atol(argv[2]) : 5000;
    Grabber grabber;
    if (!grabber.open()) {
        std::fprintf(stderr, "screen_sampler: cannot grab the X screen through MIT-SHM\n");
        return 1;
    }
    std::vector<Sample> samples;
    samples.push_back(grabber.grab(nullptr));
    const std::vector<std::uint32_t> empty = grabber.pixels();
    std::printf("start %lld\n", static_cast<long long>(samples.front().at));
    std::fflush(stdout);
    // When each tile last changed, to tell when the screen has become quiet.
    std::vector<std::int64_t> changed(samples.front().tiles.size(), 0);
    const std::int64_t settle_ns = static_cast<std::int64_t>(settle * 1e9);
    std::int64_t stop_at = 0;
    bool quiet = false, shown = false;
    while (true) {
        Sample sample = grabber.grab(&empty);
        for (std::size_t t = 0; t < changed.size(); ++t)
            if (sample.tiles[t] != samples.back().tiles[t]) changed[t] = sample.at;
        shown = shown || sample.content;
        samples.push_back(std::move(sample));
        const std::int64_t now = samples.back().at;
        if (stop_at == 0 && stop_requested()) stop_at = now;
        if (stop_at != 0) {
            std::size_t moving = 0;
            for (std::int64_t at : changed) moving += at > now - settle_ns;
            quiet = shown && moving * 100 <= changed.size() && now - stop_at >= settle_ns;
            if (quiet || now - stop_at > 20 * 1000000000ll) break;
        }
        usleep(static_cast<useconds_t>(interval_us));
    }

    const Sample& last = samples.back();
    const std::int64_t settled_from = last.at - static_cast<std::int64_t>(settle * 1e9);
    std::size_t first_settled = samples.size() - 1;
    while (first_settled > 0 && samples[first_settled - 1].at >= settled_from) --first_settled;
    // Tiles that change while settled are animated; the rest must match exactly.
    std::vector<bool> animated(last.tiles.size(), false);
    std::size_t allowed = 0;
    for (std::size_t i = first_settled; i < samples.size(); ++i) {
        for (std::size_t t = 0; t < last.tiles.size(); ++t)
            if (samples[i].tiles[t] != last.tiles[t]) animated[t] = true;
        allowed = std::max(allowed, differing(samples[i], last));
    }
    std::size_t animated_count = 0;
    for (bool a : animated) animated_count += a;
    auto matches = [&](const Sample& s) {
        for (std::size_t t = 0; t < last.tiles.size(); ++t)
            if (!animated[t] && s.tiles[t] != last.tiles[t]) return false;
        return differing(s, last) <= allowed;
    };
    std::size_t painted = samples.size() - 1;
    while (painted > 0 && matches(samples[painted - 1])) --painted;
    const Sample* content = nullptr;
    for (const auto& s : samples)
        if (s.content) {
            content = &s;
            break;
        }

    std::printf("samples %zu settled %zu\n", samples.size(), samples.size() - first_settled);
    std::printf("window_tiles %zu of %zu\n", differing(samples.front(), last), last.tiles.size());
    std::printf("animated_tiles %zu\n", animated_count);
    std::printf("quiet %s\n", quiet ? "yes" : "no");
    if (content)
        std::printf("first_content %lld\n", static_cast<long long>(content->at));
    else
        std::printf("first_content none\n");
    std::printf("painted %lld\n", static_cast<long long>(painted == 0 ? -1 : samples[painted].at));
    return 0;
}

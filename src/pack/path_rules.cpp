/*
 * Decides whether a path from a manifest may be used below the game folder. The text is judged
 * first, without touching the disk; then the file system is asked about links, mounts and places
 * outside. PackPaths answers that second part with strict opens relative to a held descriptor, and
 * falls back to the walk over each prefix when they fail for a reason other than a missing name or
 * a non-folder. ensure_safe_dir applies similar proofs while it creates folders. A verdict
 * describes the disk at the moment of the check.
 */
#include "pack/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kBadPath = "Некорректный путь в манифесте";
constexpr std::string_view kDeviceName = "Недопустимое имя файла сборки";
constexpr std::string_view kGameDirUnavailable = "Папка сборки недоступна";
constexpr std::string_view kCannotCheckPath = "Не удалось проверить путь";
constexpr std::string_view kOutsideGameDir = "Путь выходит за папку сборки";
constexpr std::string_view kNoExistingPart = "Некорректный путь";
constexpr std::string_view kLinksRefused = "Ссылки внутри сборки запрещены";

constexpr std::string_view kBadSafeDir = "Некорректная папка резервных файлов";
constexpr std::string_view kCannotCreateSafeDir = "Не удалось создать папку резервных файлов";
constexpr std::string_view kCannotCheckSafeDir = "Не удалось проверить резервную папку";
constexpr std::string_view kUnsafeSafeDir = "Небезопасный путь резервной папки";

constexpr std::array<std::string_view, 5> kTopFolders = {"assets", "runtime", "versions", "instance", "libraries"};
constexpr std::array<std::string_view, 7> kInstanceFolders = {"mods",  "kubejs",        "config",     "defaultconfigs",
                                                              "local", "resourcepacks", "shaderpacks"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
    for (auto item : list) {
        if (item == value) return true;
    }
    return false;
}

// Keeps empty parts: "assets//a" gives "assets", "" and "a", and a trailing slash gives a last
// empty part. plain_component can then refuse them.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL would silently cut the name short in every system call.
    if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    // UTF-8 continuation bytes are never ASCII, so the last byte being a space
    // or a full stop means the last character is one.
    const char last = name.back();
    // Windows drops trailing spaces and full stops, so "a.jar." and "a.jar" would be one file
    // there.
    return last != ' ' && last != '.';
}

// Windows reserves a device name even with an extension, so only the part before the first full
// stop counts, in ASCII upper case: "com1.tar.gz" becomes "COM1" and is refused, while "COM10" and
// "COM0" pass.
bool reserved_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (auto& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (one_of(stem, kFixed)) return true;
    for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
        if (stem.size() < 4 || std::string_view(stem).substr(0, 3) != prefix) continue;
        // A superscript digit takes two bytes in UTF-8, so the rest is compared as text and not as
        // one character.
        std::string_view rest = std::string_view(stem).substr(3);
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
        // Superscript one, two and three.
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
    }
    return false;
}

// A dangling link counts as missing, because stat looks at its target. Any other stat failure,
// such as a denied search permission, reads as missing too.
bool exists_following_links(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> check_pack_path_text(std::string_view manifest_path) {
    const auto parts = split(manifest_path);
    // A top folder alone, such as "assets", is not a usable path.
    if (parts.size() < 2) return fail(std::string(kBadPath));
    if (!one_of(parts[0], kTopFolders)) return fail(std::string(kBadPath));
    for (auto part : parts) {
        if (!plain_component(part)) return fail(std::string(kBadPath));
    }
    // The size test above makes parts[1] valid. "instance/mods" passes with or without further
    // names; "instance/saves/a" is refused.
    if (parts[0] == "instance" && !one_of(parts[1], kInstanceFolders)) return fail(std::string(kBadPath));
    // A separate pass, so that a path breaking both kinds of rule reports the bad path:
    // "assets/con/.." gives kBadPath, not kDeviceName.
    for (auto part : parts) {
        if (reserved_device_name(part)) return fail(std::string(kDeviceName));
    }
    return {};
}

std::vector<std::string> pack_roots() {
    std::vector<std::string> roots;
    for (auto top : kTopFolders) {
        // "instance" is left out because only its listed subfolders are accepted, which leaves 4 +
        // 7 = 11 roots.
        if (top != "instance") roots.emplace_back(top);
    }
    for (auto folder : kInstanceFolders) roots.push_back("instance/" + std::string(folder));
    return roots;
}

Result<std::filesystem::path> validate_pack_path(const std::filesystem::path& game_dir,
                                                 std::string_view manifest_path) {
    TRY(check_pack_path_text(manifest_path));

    const auto canonical_game = platform::canonical_path(game_dir);
    if (!canonical_game) return fail(std::string(kGameDirUnavailable));

    // The text is relative (its first name is a fixed folder), so joining
    // never replaces the game folder.
    const std::filesystem::path candidate = game_dir / std::filesystem::path(std::string(manifest_path));

    // The file need not exist yet, so its nearest existing ancestor is tested instead: with only
    // "assets" present, "assets/a/b" is judged by "assets".
    std::filesystem::path existing = candidate;
    while (!exists_following_links(existing)) {
        // The parent of "/" is "/" again, which would loop forever, and a single relative name has
        // an empty parent; both end the search.
        auto parent = existing.parent_path();
        if (parent == existing || parent.empty()) return fail(std::string(kNoExistingPart));
        existing = std::move(parent);
    }
    const auto canonical_existing = platform::canonical_path(existing);
    if (!canonical_existing) return fail(std::string(kCannotCheckPath));
    // Both sides are canonical, so a link that leads outside is judged by its real location.
    if (!platform::path_within(*canonical_existing, *canonical_game)) return fail(std::string(kOutsideGameDir));

    // A link that stays inside the game folder passes the test above, so each name is tested by
    // itself as well. The game folder is not among the tested prefixes.
    std::filesystem::path prefix = game_dir;
    for (auto part : split(manifest_path)) {
        prefix /= std::string(part);
        auto link = platform::is_link_or_mount(prefix);
        // Only a definite yes refuses; a prefix that gives no answer is passed over.
        if (link && *link) return fail(std::string(kLinksRefused));
    }
    return candidate;
}

PackPaths::PackPaths(std::filesystem::path game_dir) : game_dir_(std::move(game_dir)) {
    // A failed open does not throw. It leaves fd_ invalid, and the validating methods report the
    // folder as unavailable.
    auto opened = platform::open_dir(game_dir_);
    if (opened.ok()) fd_ = std::move(opened.fd);
}

Result<void> PackPaths::refusal_after_open(std::string_view manifest_path, int open_error) const {
    // Every name before the one that is missing or not a folder was proven a
    // plain folder on this mount: the full walk could not refuse the path.
    if (open_error == ENOENT || open_error == ENOTDIR) return {};
    // The walk has the last word: if it finds nothing to refuse, the path is accepted although the
    // open failed.
    TRY(validate_pack_path(game_dir_, manifest_path));
    return {};
}

platform::Opened PackPaths::open_folder(std::string_view folder) const {
    if (!fd_.valid()) return platform::Opened{{}, EBADF};
    return platform::open_beneath(fd_.get(), folder, O_PATH | O_DIRECTORY, 0, platform::Links::strict);
}

Result<void> PackPaths::validate_in(const platform::Opened& folder, std::string_view manifest_path) const {
    // Asked before the folder's own error, so a game folder that never opened gives its own text.
    if (!fd_.valid()) return fail(std::string(kGameDirUnavailable));
    if (!folder.ok()) return refusal_after_open(manifest_path, folder.error == EBADF ? ENOENT : folder.error);
    // The last name alone, as the strict open of the whole path would see it:
    // a link or the root of another mount is refused, a missing name passes.
    const std::string name(manifest_path.substr(manifest_path.rfind('/') + 1));
    struct statx sx{};
    // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, and AT_NO_AUTOMOUNT
    // keeps the check from triggering a mount.
    if (::statx(folder.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0)
        return refusal_after_open(manifest_path, errno);
    // ELOOP here and EXDEV below are neither ENOENT nor ENOTDIR, so both send the path through the
    // full walk.
    if (S_ISLNK(sx.stx_mode)) return refusal_after_open(manifest_path, ELOOP);
    bool mount_root = false;
    // The mask tells which attributes the kernel can report; a clear bit there means unknown, not
    // "no mount root".
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        // Older kernels: a mount root sits on another device than its folder.
        struct stat parent{};
        if (::fstat(folder.fd.get(), &parent) != 0) return refusal_after_open(manifest_path, errno);
        mount_root = makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
    }
    if (mount_root) return refusal_after_open(manifest_path, EXDEV);
    return {};
}

Result<std::filesystem::path> PackPaths::validate(std::string_view manifest_path) const {
    TRY(check_pack_path_text(manifest_path));
    if (!fd_.valid()) return fail(std::string(kGameDirUnavailable));
    // O_PATH resolves the names without needing read permission on the file. The descriptor is
    // dropped on return; the caller gets only the path.
    auto probe = platform::open_beneath(fd_.get(), manifest_path, O_PATH, 0, platform::Links::strict);
    if (!probe.ok()) TRY(refusal_after_open(manifest_path, probe.error));
    return game_dir_ / std::filesystem::path(std::string(manifest_path));
}

Result<void> ensure_safe_dir(const std::filesystem::path& base, const std::filesystem::path& target) {
    // `base` must exist already; only levels below it are created.
    const auto canonical_base = platform::canonical_path(base);
    if (!canonical_base) return fail(std::string(kGameDirUnavailable));

    // Compares whole names, not characters, so "/g/pack" is not taken for the start of
    // "/g/pack2/x".
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
        if (t == target.end() || *t != *b) return fail(std::string(kBadSafeDir));
        ++t;
    }

    std::filesystem::path current = base;
    // Goes downwards, because mkdir makes one level at a time: for "/g" and "/g/a/b" it creates
    // and proves "/g/a" before it touches "/g/a/b".
    for (; t != target.end(); ++t) {
        const auto& name = *t;
        if (name.empty() || name == ".") continue;
        if (name == ".." || name.has_root_name() || name.has_root_directory()) return fail(std::string(kBadSafeDir));
        current /= name;
        // EEXIST is returned for a file or link as well as a folder, so the tests below must run
        // for existing levels too.
        if (::mkdir(current.c_str(), platform::kPrivateDirMode) != 0 && errno != EEXIST) return fail(std::string(kCannotCreateSafeDir));
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) return fail(std::string(kCannotCheckSafeDir));
        auto link = platform::is_link_or_mount(current);
        if (!link) return fail(std::string(kCannotCheckSafeDir));
        if (!S_ISDIR(st.st_mode) || *link) return fail(std::string(kUnsafeSafeDir));
        const auto canonical_level = platform::canonical_path(current);
        if (!canonical_level) return fail(std::string(kCannotCheckSafeDir));
        if (!platform::path_within(*canonical_level, *canonical_base)) return fail(std::string(kUnsafeSafeDir));
    }
    return {};
}

}  // namespace qv::pack

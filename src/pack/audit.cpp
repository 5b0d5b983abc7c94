/*
 * Checks that guarded places in the game folder hold nothing but files listed in the manifest or
 * leftovers of them. Each audit builds a set of allowed paths under one prefix, validates the
 * folder's path, then starts a walk with a callback that judges every file found. The walk goes
 * down through directory descriptors instead of full paths, and the first error, from the system
 * or from the callback, travels back up and ends it. The allowed set holds views into the caller's
 * entries, so those must stay unchanged until the audit returns.
 */
#include "pack/audit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <cerrno>
#include <memory>

#include "pack/path_rules.hpp"
#include "platform/paths.hpp"

namespace qv::pack {
namespace {

Error error(std::string_view text) { return fail(std::string(text)); }

struct DirCloser {
    // Closes the descriptor as well, since a successful fdopendir hands it over to the stream.
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string last_name(const std::string& text) {
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

FoundFile found(std::string native) {
    FoundFile file;
    // Both display fields are made before `native` is moved from; moving it first would leave them
    // empty or wrong.
    file.text = display_text(native);
    file.name = last_name(file.text);
    file.native = std::move(native);
    return file;
}

// Keeps only references to its arguments, so it must not outlive the call that made it. `folder`
// and `entry` call each other, one pair per level of depth.
class Walker {
public:
    Walker(const std::filesystem::path& game_dir, const WalkTexts& texts, const FileIo& io,
           const std::function<Result<void>(const FoundFile&)>& visit)
        : game_dir_(game_dir), texts_(texts), io_(io), visit_(visit) {}

    // Lists the folder `name` inside `parent_fd`, whose path relative to the
    // game folder is `relative`, and everything below it.
    Result<void> folder(int parent_fd, const std::string& name, const std::string& relative) {
        // A nonzero answer from the fault hook counts as a failure of the real call, and gives the
        // same text.
        if (io_.inject(FsOp::open, shown(relative)) != 0) return error(texts_.walk);
        // O_NOFOLLOW makes the open fail if the entry became a link after `entry` looked at it.
        // Opening relative to the parent's descriptor keeps the walk in the tree it already holds,
        // even if a folder above is renamed.
        const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return error(texts_.walk);
        DirHandle dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            // The stream never took ownership here, so the descriptor had to be closed by hand.
            return error(texts_.walk);
        }
        while (true) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Without this reset, an old errno would turn a normal end into an error.
            errno = 0;
            const dirent* item = ::readdir(dir.get());
            if (item == nullptr) {
                if (errno != 0) return error(texts_.walk);
                return {};
            }
            const std::string child(item->d_name);
            if (child == "." || child == "..") continue;
            const std::string child_relative = relative + "/" + child;
            // The stream stays open during the descent, so the walk holds one descriptor for each
            // level of depth.
            TRY(entry(::dirfd(dir.get()), child, child_relative));
        }
    }

    // One entry: its own attributes decide whether it is a link, a folder to
    // descend into, or a file.
    Result<void> entry(int parent_fd, const std::string& name, const std::string& relative) {
        // The system never lists such a name; if it did, the path would leave the folder.
        if (name.empty() || name.find('/') != std::string::npos) return error(texts_.folder);
        if (io_.inject(FsOp::stat, shown(relative)) != 0) return error(texts_.attributes);
        platform::NodeKind kind{};
        if (platform::node_kind_at(parent_fd, name, kind) != 0) return error(texts_.attributes);
        // Pipes, sockets and devices take the same way as regular files: they reach `visit_` and
        // must be listed by path too. A folder is judged only through what lies in it.
        switch (kind) {
            case platform::NodeKind::link: return error(texts_.links);
            case platform::NodeKind::directory: return folder(parent_fd, name, relative);
            case platform::NodeKind::regular:
            case platform::NodeKind::other: break;
        }
        return visit_(found(relative));
    }

    // The full path serves the fault hook only; the system calls use a descriptor and a name.
    std::string shown(const std::string& relative) const { return (game_dir_ / relative).string(); }

private:
    const std::filesystem::path& game_dir_;
    const WalkTexts& texts_;
    const FileIo& io_;
    const std::function<Result<void>(const FoundFile&)>& visit_;
};

// A file that is listed, or a leftover of a listed one.
bool acceptable(const FoundFile& file, const AllowedSet& allowed) {
    return allowed.contains(file.native) || is_leftover(file.native, allowed);
}

}  // namespace

AllowedSet allowed_set(const std::vector<Entry>& files, std::string_view prefix) {
    AllowedSet allowed;
    for (const auto& entry : files) {
        if (std::string_view(entry.path).starts_with(prefix)) allowed.insert(entry.path);
    }
    return allowed;
}

// For "instance/mods/a.jar.quor-backup-12-3" the rest is "12-3" and the part before the marker,
// "instance/mods/a.jar", must be listed. The backup marker is looked for first, and the partial
// one only when it is absent. A letter or a slash after the marker, or nothing at all, refuses the
// name.
bool is_leftover(std::string_view relative, const AllowedSet& allowed) {
    constexpr std::string_view kBackup = ".quor-backup-";
    constexpr std::string_view kPartial = ".quor-partial-";
    std::size_t at = relative.find(kBackup);
    std::size_t marker = kBackup.size();
    if (at == std::string_view::npos) {
        at = relative.find(kPartial);
        marker = kPartial.size();
        if (at == std::string_view::npos) return false;
    }
    const std::string_view rest = relative.substr(at + marker);
    if (rest.empty() || rest.find_first_not_of("0123456789-") != std::string_view::npos) return false;
    return allowed.contains(relative.substr(0, at));
}

// Pure ASCII is returned as it is; other names go through UTF-16 and back, which replaces
// malformed bytes. Two different native names can therefore look the same, so matching uses
// `native`.
std::string display_text(std::string_view native) {
    bool ascii = true;
    for (unsigned char c : native) ascii = ascii && c < 0x80;
    if (ascii) return std::string(native);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(native.data(), static_cast<int32_t>(native.size())))
        .toUTF8String(out);
    return out;
}

Result<void> walk_guarded_folder(const std::filesystem::path& game_dir, std::string_view folder,
                                 const WalkTexts& texts, const FileIo& io,
                                 const std::function<Result<void>(const FoundFile&)>& visit) {
    auto game = platform::open_dir(game_dir);
    if (!game.ok()) return error(texts.walk);
    const std::string relative(folder);
    // "instance/mods" splits into "instance" and "mods"; "runtime" has no slash, so its parent is
    // ".", the game folder itself. The last name is kept apart so that its own kind can be checked
    // before it is opened.
    const auto slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Links on the way were refused when the folder's path was validated; a
    // link swapped in since then stops here.
    auto parent_dir = platform::open_beneath(game.fd.get(), parent, O_PATH | O_DIRECTORY, 0, platform::Links::refuse);
    if (!parent_dir.ok()) return error(texts.walk);

    Walker walker(game_dir, texts, io, visit);
    // The guarded folder itself: unreadable is a walk failure, not a file's.
    if (io.inject(FsOp::stat, walker.shown(relative)) != 0) return error(texts.walk);
    platform::NodeKind kind{};
    if (platform::node_kind_at(parent_dir.fd.get(), name, kind) != 0) return error(texts.walk);
    if (kind == platform::NodeKind::link) return error(texts.links);
    if (kind == platform::NodeKind::directory) return walker.folder(parent_dir.fd.get(), name, relative);
    // A plain file in the folder's place goes to `visit` under the folder's own path. The audits'
    // prefixes end in a slash, so that path is never in their sets and is reported as foreign.
    return visit(found(relative));
}

Result<void> audit_mods(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                        const FsFault& fault) {
    // The closing slash keeps a sibling such as "instance/mods-old/a.jar" out of the set.
    const AllowedSet allowed = allowed_set(files, std::string(kModsFolder) + "/");
    // A manifest without mods is an error here, while the runtime audit below takes an empty set
    // as nothing to check.
    if (allowed.empty()) return error(kNoAllowedModsText);
    TRY(validate_pack_path(game_dir, kModsFolder));
    const FileIo io(fault);
    return walk_guarded_folder(game_dir, kModsFolder, kModsWalkTexts, io, [&](const FoundFile& file) -> Result<void> {
        if (acceptable(file, allowed)) return {};
        return fail("Посторонний файл в папке модов: " + file.name + ". Уберите его перед запуском.");
    });
}

Result<void> audit_java_runtime(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                const FsFault& fault) {
    const AllowedSet allowed = allowed_set(files, std::string(kRuntimeFolder) + "/");
    if (allowed.empty()) return {};
    TRY(validate_pack_path(game_dir, "runtime/java"));
    const FileIo io(fault);
    // Starts at "runtime", one level above the validated path, so files beside the java folder are
    // judged too.
    return walk_guarded_folder(game_dir, kRuntimeFolder, kRuntimeWalkTexts, io,
                               [&](const FoundFile& file) -> Result<void> {
                                   if (acceptable(file, allowed)) return {};
                                   return fail("Посторонний файл в среде Java: " + file.name);
                               });
}

Result<void> audit_scripts(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                           const FsFault& fault) {
    const FileIo io(fault);
    for (std::string_view name : kScriptFolders) {
        const std::string folder = std::string(kScriptsParent) + std::string(name);
        // An empty set does not end the check here: if the folder exists, any file in it is
        // foreign.
        const AllowedSet allowed = allowed_set(files, folder + "/");
        const std::filesystem::path path = TRY(validate_pack_path(game_dir, folder));
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) continue;
        TRY(walk_guarded_folder(game_dir, folder, kScriptsWalkTexts, io, [&](const FoundFile& file) -> Result<void> {
            if (acceptable(file, allowed)) return {};
            // Shows the whole relative path, because the bare name would not tell which of the
            // script folders holds the file.
            return fail("Посторонний скрипт сборки: " + file.text + ". Уберите его перед запуском.");
        }));
    }
    return {};
}

}  // namespace qv::pack

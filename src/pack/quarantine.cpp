/*
 * Moves the files in the mods folder that the manifest does not list into a fresh run folder. The
 * mods folder is walked to its end first, and nothing on disk changes until that walk has
 * succeeded. Then the run folder and its journal are created, and each file is checked again,
 * journalled and renamed in turn. The first error ends the run and leaves earlier moves in place,
 * so the journal is the record of what a partial run did.
 */
#include "pack/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pack/audit.hpp"
#include "pack/path_rules.hpp"
#include "platform/paths.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kBadQuarantine = "Некорректная резервная папка";
constexpr std::string_view kCannotCreateRun = "Не удалось создать отдельную папку резервных файлов";
constexpr std::string_view kCannotCreateJournal = "Не удалось создать журнал резервных файлов";
constexpr std::string_view kSourceChanged = "Посторонний файл изменился во время подготовки";
constexpr std::string_view kModsChanged = "Содержимое папки модов изменилось во время подготовки";
constexpr std::string_view kDestinationExists = "Резервный файл уже существует";
constexpr std::string_view kJournalFailed = "Ошибка журнала резервных файлов";
constexpr std::string_view kCannotWriteJournal = "Не удалось сохранить журнал резервных файлов";

Error error(std::string_view text) { return fail(std::string(text)); }

// Parent and last name of a relative path with "/" separators.
std::pair<std::string, std::string> split_last(const std::string& relative) {
    // "instance/mods/a.jar" gives "instance/mods" and "a.jar"; a name without a slash has an empty
    // parent.
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) return {std::string(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Plain names only: nothing that could climb out of the game folder.
bool plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::size_t start = 0;
    // The "<=" gives a trailing slash one more, empty name: "a/" has size 2 and start reaches 2,
    // so it is refused. For "a", start becomes 2 against size 1 and the loop ends.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

// One foreign mod: checked again just before it moves, journalled, moved.
Result<void> move_one(const std::filesystem::path& game_dir, int game_fd, const std::string& run_relative,
                      const ForeignMod& mod, int journal_fd, const FileIo& io) {
    TRY(validate_pack_path(game_dir, mod.native_path));
    // Subfolders are kept, so "x/a.jar" and "y/a.jar" do not collide below "files".
    const std::string destination = run_relative + "/files/" + mod.mods_path;
    const auto [source_parent, source_name] = split_last(mod.native_path);
    const auto [destination_parent, destination_name] = split_last(destination);
    const std::string source_shown = (game_dir / mod.native_path).string();

    // Holding the parent as a descriptor ties the check of the name and the later rename to the
    // same folder, even if a path above it changes meanwhile.
    auto source_dir =
        platform::open_beneath(game_fd, source_parent, O_PATH | O_DIRECTORY, 0, platform::Links::refuse);
    if (!source_dir.ok()) return error(kSourceChanged);
    if (io.inject(FsOp::stat, source_shown) != 0) return error(kSourceChanged);
    platform::NodeKind kind{};
    if (platform::node_kind_at(source_dir.fd.get(), source_name, kind) != 0) return error(kSourceChanged);
    // Renaming a folder would carry its whole content along, so a name that is a folder or a link
    // stops the run.
    if (kind == platform::NodeKind::directory || kind == platform::NodeKind::link) return error(kModsChanged);

    if (destination_parent.empty()) return error(kBadQuarantine);
    TRY(ensure_safe_dir(game_dir, game_dir / destination_parent));
    struct stat st{};
    // An early test that spares a journal line for a taken name. The rename below still refuses a
    // name that appears after it.
    if (::stat((game_dir / destination).c_str(), &st) == 0) return error(kDestinationExists);

    if (!plain_relative(destination)) return error(kBadQuarantine);
    const std::string line = TRY(journal_line(display_text(destination), mod.relative_path));
    const std::string journal_shown = (game_dir / run_relative / std::string(kQuarantineJournal)).string();
    // The line must be written and synced before the rename. A failure in between can leave a line
    // for a file that did not move, but not a moved file without a line.
    if (io.write_all(journal_fd, line.data(), line.size(), journal_shown) != 0 ||
        io.sync(journal_fd, journal_shown) != 0)
        return error(kCannotWriteJournal);

    auto destination_dir =
        platform::open_beneath(game_fd, destination_parent, O_PATH | O_DIRECTORY, 0, platform::Links::refuse);
    if (!destination_dir.ok()) return fail(foreign_move_error(mod));
    // A non-zero injected code replaces the rename and takes the same error paths, so an injected
    // EEXIST reports an existing destination.
    int moved = io.inject(FsOp::rename, source_shown);
    if (moved == 0) {
        moved = platform::rename_no_replace(source_dir.fd.get(), source_name, destination_dir.fd.get(),
                                            destination_name);
    }
    if (moved == EEXIST) return error(kDestinationExists);
    if (moved != 0) return fail(foreign_move_error(mod));
    return {};
}

}  // namespace

Result<std::string> journal_line(std::string_view destination, std::string_view source) {
    // dump throws on invalid UTF-8 with its default handler; the catch turns that into an ordinary
    // error result.
    try {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["destination"] = std::string(destination);
        line["source"] = std::string(source);
        return line.dump() + "\n";
    } catch (const std::exception&) {
        return error(kJournalFailed);
    }
}

std::string foreign_move_error(const ForeignMod& mod) {
    return "Не удалось перенести посторонний файл: " + mod.relative_path +
           ". Закройте программы, которые его используют.";
}

Result<void> quarantine_foreign_mods(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                     const FsFault& fault) {
    // With an empty set each mod would count as foreign and the whole folder would be moved away,
    // so that case is refused.
    const AllowedSet allowed = allowed_set(files, std::string(kModsFolder) + "/");
    if (allowed.empty()) return error(kNoAllowedModsText);
    TRY(validate_pack_path(game_dir, kModsFolder));

    const FileIo io(fault);
    const std::string mods_prefix = std::string(kModsFolder) + "/";
    std::vector<ForeignMod> foreign;
    auto note_foreign = [&](const FoundFile& file) -> Result<void> {
        // Leftovers of the pack job are foreign here too.
        if (allowed.contains(file.native)) return {};
        TRY(validate_pack_path(game_dir, file.native));
        // The name must start with the prefix and go on after it, which makes the substr below
        // non-empty: "instance/mods/a.jar" gives "a.jar".
        if (!file.native.starts_with(mods_prefix) || file.native.size() == mods_prefix.size())
            return error(kModsWalkTexts.folder);
        foreign.push_back(ForeignMod{file.text, file.native.substr(mods_prefix.size()), file.native});
        return {};
    };
    // Files are only collected here, since moving them now would change the folder during its own
    // walk.
    TRY(walk_guarded_folder(game_dir, kModsFolder, kModsWalkTexts, io, note_foreign));
    if (foreign.empty()) return {};

    // The process id separates two runs that get the same time stamp.
    const std::string run_name = time_stamp() + "-" + std::to_string(::getpid());
    const std::string run_relative = std::string(kQuarantineFolder) + "/" + run_name;
    const std::filesystem::path run_dir = game_dir / run_relative;
    // Only the shared parent is made here, because ensure_safe_dir accepts a folder that exists.
    // The run folder must be new, so mkdirat creates it below and fails on a taken name.
    TRY(ensure_safe_dir(game_dir, game_dir / std::string(kQuarantineFolder)));

    auto game = platform::open_dir(game_dir);
    if (!game.ok()) return error(kCannotCreateRun);
    {
        auto quarantine = platform::open_beneath(game.fd.get(), kQuarantineFolder, O_PATH | O_DIRECTORY, 0,
                                                 platform::Links::refuse);
        if (!quarantine.ok()) return error(kCannotCreateRun);
        // One level only, and never a folder that is already there.
        if (io.inject(FsOp::mkdir, run_dir.string()) != 0) return error(kCannotCreateRun);
        if (::mkdirat(quarantine.fd.get(), run_name.c_str(), platform::kPrivateDirMode) != 0) return error(kCannotCreateRun);
    }
    // The folder exists by now, so this call serves to prove that it is a real folder inside the
    // game folder.
    TRY(ensure_safe_dir(game_dir, run_dir));

    auto run = platform::open_beneath(game.fd.get(), run_relative, O_PATH | O_DIRECTORY, 0, platform::Links::refuse);
    if (!run.ok()) return error(kCannotCreateJournal);
    // O_EXCL makes an existing journal an error, so lines are not added to another file.
    auto journal = io.open_beneath(FsOp::create, run.fd.get(), kQuarantineJournal,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, platform::Links::refuse,
                                   (run_dir / std::string(kQuarantineJournal)).string());
    if (!journal.ok()) return error(kCannotCreateJournal);

    // One open journal serves the whole loop, so its lines stand in the order of the moves.
    for (const auto& mod : foreign) TRY(move_one(game_dir, game.fd.get(), run_relative, mod, journal.fd.get(), io));
    const std::string message =
        "Quorvale: moved " + std::to_string(foreign.size()) + " extra mod files into " + run_dir.string() + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    return {};
}

}  // namespace qv::pack

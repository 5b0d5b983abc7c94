#include "launch_watch/java_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "diagnostics/redact.hpp"
#include "pack/path_rules.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/file_io.hpp"

namespace qv::launch {

namespace {

// Creates a new file of our own (never through a link), writes all of it and
// flushes it; the handle stays open for the caller.
Result<platform::UniqueFd> replace_and_hold(const std::filesystem::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::string(kArgsReplaceText));
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(std::string(kArgsCreateText));
    if (write_all(fd.get(), text) != 0 || sync_file(fd.get()) != 0) return fail(std::string(kArgsWriteText));
    return fd;
}

// Replaces the file's content with `text` through a descriptor opened for
// writing. Only async-signal-safe calls: a termination handler uses it too.
bool cut_to(int fd, const char* text, std::size_t size) noexcept {
    int rc;
    do rc = ::ftruncate(fd, 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    return write_all(fd, text, size) == 0 && sync_file(fd) == 0;
}

// The argument file of the running game, for a termination of the launcher:
// a descriptor of its own and the text to keep, in a fixed buffer the handler
// can read without allocating. One game runs at a time.
constexpr std::size_t kCutTextCapacity = 16 * 1024;
std::atomic<int> g_cut_fd{-1};
char g_cut_text[kCutTextCapacity];
std::size_t g_cut_size = 0;

void disarm_termination_cut() noexcept {
    const int fd = g_cut_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void arm_termination_cut(int file_fd, const std::string& kept) noexcept {
    disarm_termination_cut();
    const int fd = ::fcntl(file_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    // Too long to keep in the buffer: the whole file goes instead.
    g_cut_size = kept.size() <= kCutTextCapacity ? kept.size() : 0;
    std::memcpy(g_cut_text, kept.data(), g_cut_size);
    g_cut_fd.store(fd);
}

void cut_on_termination(int signal_number) {
    const int saved_errno = errno;
    const int fd = g_cut_fd.exchange(-1);
    if (fd >= 0) (void)cut_to(fd, g_cut_text, g_cut_size);
    errno = saved_errno;
    // The handler was reset to the default: the signal ends the launcher as
    // it would have without us once this returns.
    (void)::raise(signal_number);
}

}  // namespace

void install_termination_cut() {
    struct sigaction action{};
    action.sa_handler = cut_on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous{};
        // A signal the user's session already ignores stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        (void)::sigaction(signal_number, &action, nullptr);
    }
}

Result<LaunchPlaceholders> prepare_placeholders(const std::filesystem::path& game_dir,
                                                const std::filesystem::path& instance_dir,
                                                const nlohmann::json& document, const auth::Session& session) {
    std::string uuid;
    for (char c : session.profile.uuid)
        if (c != '-') uuid += c;
    return build_launch_placeholders(game_dir, instance_dir, document, session.profile.nickname, uuid,
                                     session.accessToken);
}

Result<LaunchPlaceholders> prepare_natives_dir(const std::filesystem::path& game_dir,
                                               const std::filesystem::path& instance_dir,
                                               const nlohmann::json& document, const auth::Session& session) {
    LaunchPlaceholders table = TRY(prepare_placeholders(game_dir, instance_dir, document, session));
    const std::filesystem::path base = instance_dir / "launch-natives";
    TRY(pack::ensure_safe_dir(game_dir, base));
    std::array<std::uint8_t, 16> bytes{};
    if (!secure_random(bytes)) return fail(std::string(kNativesRandomText));
    const std::filesystem::path folder = base / to_hex_lower(bytes);
    if (platform::make_private_dirs(folder) != 0) return fail(std::string(kNativesCreateText));
    TRY(pack::ensure_safe_dir(game_dir, folder));
    table.set("natives_directory", normalize_path_text(folder));
    return table;
}

std::string argument_file_with_program_arguments(std::string_view argument_file_text,
                                                 const std::vector<std::string>& game_arguments,
                                                 const std::vector<std::string>& leading_options) {
    std::string text;
    // Always quoted, so no line of the document's can pass for one of ours.
    for (const auto& option : leading_options) {
        text += quote_program_argument(option);
        text += '\n';
    }
    text += argument_file_text;
    // A "--name value" pair shares its line, so that whatever hides a line
    // by its key word (the diagnostic report) hides the value with it.
    const auto is_name = [](const std::string& word) { return word.starts_with("--"); };
    for (std::size_t i = 0; i < game_arguments.size(); ++i) {
        text += '\n';
        text += quote_program_argument(game_arguments[i]);
        if (is_name(game_arguments[i]) && i + 1 < game_arguments.size() && !is_name(game_arguments[i + 1])) {
            text += ' ';
            text += quote_program_argument(game_arguments[++i]);
        }
    }
    // The reader drops an empty quoted last word that no line break ends.
    if (!game_arguments.empty()) text += '\n';
    return text;
}

Result<JavaArgumentFiles> write_java_args(const std::filesystem::path& instance_dir,
                                          std::string_view argument_file_text, std::string_view classpath_lines,
                                          const std::vector<std::string>& game_arguments,
                                          const std::vector<std::string>& leading_options) {
    JavaArgumentFiles files;
    files.path = instance_dir / std::string(kArgumentFileName);
    files.kept_text = std::string(argument_file_text);
    const std::string arguments = argument_file_with_program_arguments(argument_file_text, game_arguments, leading_options);
    platform::UniqueFd jvm = TRY(replace_and_hold(files.path, arguments));
    // From here on a termination of the launcher cuts the file as well.
    arm_termination_cut(jvm.get(), files.kept_text);
    files.handles.push_back(std::move(jvm));
    auto classpath = replace_and_hold(instance_dir / std::string(kClasspathFileName), classpath_lines);
    if (!classpath) {
        (void)remove_secret_arguments(files);
        return std::move(classpath).take_error();  // closes the first handle too
    }
    files.handles.push_back(std::move(*classpath));
    return files;
}

bool remove_secret_arguments(JavaArgumentFiles& files) noexcept {
    if (files.handles.empty() || !files.handles.front().valid()) return false;
    const bool cut = cut_to(files.handles.front().get(), files.kept_text.data(), files.kept_text.size());
    disarm_termination_cut();
    return cut;
}

std::optional<std::string> kept_option_lines(std::string_view text) {
    // Our own "-Xms512M" is the only unquoted line before the main class;
    // the option lines are it and the three after it.
    std::size_t at = text.starts_with("-Xms512M\n") ? 0 : text.find("\n-Xms512M\n");
    if (at == std::string_view::npos) return std::nullopt;
    if (at != 0) ++at;
    std::size_t end = at;
    for (int line = 0; line < 4; ++line) {
        const std::size_t next = text.find('\n', end);
        if (next == std::string_view::npos) {
            end = text.size();
            break;
        }
        end = line == 3 ? next : next + 1;
    }
    return std::string(text.substr(at, end - at));
}

bool cut_leftover_argument_file(const std::filesystem::path& instance_dir) {
    const std::filesystem::path path = instance_dir / std::string(kArgumentFileName);
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // A leftover holds more than the option lines: anything longer is cut.
    constexpr off_t kLimit = 64 * 1024 * 1024;
    std::string text;
    if (st.st_size > kLimit) {
        text.clear();
    } else {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
    }
    const std::string kept = kept_option_lines(text).value_or(std::string());
    if (kept == text) return true;
    return cut_to(fd.get(), kept.data(), kept.size());
}

std::vector<std::filesystem::path> crash_log_paths(const std::filesystem::path& instance_dir, pid_t pid) {
    const std::string name = "hs_err_pid" + std::to_string(pid) + ".log";
    // The JVM's fallback is the fixed system folder, whatever TMPDIR says.
    return {instance_dir / name, std::filesystem::path("/tmp") / name};
}

Result<bool> scrub_crash_log(const std::filesystem::path& path, const std::vector<std::string>& secrets) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return false;
        return fail("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot inspect " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(path.string() + " is not a regular file of ours; left alone");
    if (static_cast<std::uintmax_t>(st.st_size) > kCrashLogLimit)
        return fail(path.string() + " is too large to scrub; left alone");
    std::string text;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kCrashLogLimit) return fail(path.string() + " is too large to scrub; left alone");
    }
    std::string scrubbed = diagnostics::KnownSecrets(secrets).remove_from(text);
    if (scrubbed == text) return false;
    TRY(write_file_atomic(path, scrubbed, 0600));
    return true;
}

void strip_java_env(std::vector<std::string>& environment) {
    for (std::string_view name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH"})
        environment = platform::environment_with(std::move(environment), name, std::nullopt);
}

}  // namespace qv::launch

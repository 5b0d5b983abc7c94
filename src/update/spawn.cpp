/*
 * Starts a child process through posix_spawn with a controlled set of descriptors, signals,
 * directory and environment. The request is checked first, then file actions and attributes are
 * built up with one running error code, and the first error stops the later steps and becomes the
 * failure text. Two small owners release the spawn structures on every return path. The
 * environment helpers build the list that a caller can pass in.
 */
#include "update/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace qv::update {
namespace {

// C strings end at the first NUL, so a text holding one would reach the child cut short; such
// requests are refused instead.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Destroys the action list only if its initialisation succeeded. Copying is disabled because two
// owners would destroy the same list twice.
class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Same ownership rule as FileActions, for the spawn attributes.
class Attributes {
public:
    Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~Attributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

}  // namespace

Result<pid_t> spawn_process(const SpawnSpec& spec) {
    if (spec.program.empty() || spec.argv.empty() || has_nul(spec.program.string())) return fail(std::strerror(EINVAL));
    for (const auto& text : spec.argv)
        if (has_nul(text)) return fail(std::strerror(EINVAL));
    for (const auto& text : spec.env)
        if (has_nul(text)) return fail(std::strerror(EINVAL));
    if (spec.cwd && has_nul(spec.cwd->string())) return fail(std::strerror(EINVAL));

    FileActions actions;
    Attributes attr;
    if (!actions.ok() || !attr.ok()) return fail(std::strerror(ENOMEM));

    int rc = 0;
    for (int fd = 0; fd < 3 && rc == 0; ++fd)
        rc = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_RDWR, 0);
    // File actions run in the order they were added: descriptors 0 to 2 are replaced first, then
    // everything from 3 up is closed. The directory change comes last, so a relative program path
    // is resolved from the new directory.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.group == ProcessGroup::own_session) flags |= POSIX_SPAWN_SETSID;
    if (spec.group == ProcessGroup::own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
    // Group 0 means the child's own pid becomes its group id.
    if (rc == 0 && spec.group == ProcessGroup::own_group) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    sigset_t none;
    sigemptyset(&none);
    // A blocked-signal mask survives exec, so the child is given an empty one.
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
    // Ignored signals survive exec; the child starts with every default.
    sigset_t defaults;
    sigfillset(&defaults);
    // The actions of SIGKILL and SIGSTOP can't be changed, so they are left out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc != 0) return fail(std::strerror(rc));

    // The arrays borrow the strings of spec, which must stay unchanged until posix_spawn returns.
    // Both need a closing null pointer.
    std::vector<char*> args;
    for (const auto& text : spec.argv) args.push_back(const_cast<char*>(text.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& text : spec.env) envp.push_back(const_cast<char*>(text.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    rc = posix_spawn(&pid, spec.program.c_str(), actions.get(), attr.get(), args.data(), envp.data());
    // posix_spawn returns the error number itself, so errno isn't read.
    if (rc != 0) return fail(std::strerror(rc));
    return pid;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    return env;
}

std::vector<std::string> environment_with(std::vector<std::string> env, const std::string& name,
                                          const std::optional<std::string>& value) {
    const std::string prefix = name + "=";
    // The "=" in the prefix protects longer names: removing "HOME" leaves "HOMEPAGE=x" alone.
    // Repeated entries of the name all go.
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
    return env;
}

}  // namespace qv::update

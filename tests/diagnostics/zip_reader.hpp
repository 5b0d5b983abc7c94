/*
 * Builds shell commands from quoted paths, runs them through one popen helper that captures stdout
 * and stderr together, and turns the result into a verdict or a list of entries. unzip_tests_ok
 * judges by exit status alone, while read_zip ignores the status and relies on the printed JSON.
 * The lookup helpers then work on that list.
 */
#pragma once
// Reads a report archive back with independent readers: `unzip -t` for the
// format and Python's zipfile for names, methods, times and contents.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

struct ZipEntry {
    std::string name;
    int method = 0;
    std::vector<int> time;
    std::string text;
};

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Closes the quote, adds an escaped one and reopens: a'b becomes 'a'\''b'.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Test-only: the arguments are our own scratch paths, quoted.
inline ProgramRun run_program(const std::string& command) {
    ProgramRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A process ended by a signal has no exit code and reports -1, as does a failed popen.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline bool unzip_tests_ok(const std::filesystem::path& archive, std::string* output = nullptr) {
    auto run = run_program(std::string(QV_UNZIP) + " -t " + quoted(archive.string()));
    if (output) *output = run.output;
    return run.status == 0;
}

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& archive) {
    auto run = run_program(std::string(QV_PYTHON) + " " + quoted(QV_READ_ZIP) + " " + quoted(archive.string()));
    std::vector<ZipEntry> entries;
    // Stray stderr text makes the parse fail; the false argument turns that into a discarded value
    // instead of an exception.
    auto doc = nlohmann::json::parse(run.output, nullptr, false);
    if (doc.is_discarded() || !doc["bad"].is_null()) {
        entries.push_back({"<unreadable>", -1, {}, run.output});
        return entries;
    }
    for (const auto& e : doc["entries"]) {
        entries.push_back({e["name"], e["method"], e["time"].get<std::vector<int>>(), e["text"]});
    }
    return entries;
}

inline std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// Returns the first match, or null. The pointer refers into the caller's vector, so that vector
// must outlive it unchanged.
inline const ZipEntry* entry_named(const std::vector<ZipEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace qv::test

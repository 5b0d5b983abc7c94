/*
 * Obtains the signed pack manifest, decides whether it may be used, and keeps the exact payload
 * bytes that passed as a local copy. Data moves one way: the reply body is unwrapped and its
 * signature checked, the payload is parsed into entries, the entries are held against path rules
 * and limits, and only then is anything saved. Parsing and checking do not look at the signature
 * themselves, so they depend on verification having come first. The saved copy is replaced by a
 * rename inside the open game folder, so a write that fails leaves the previous copy alone.
 */
#include "pack/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "pack/pack_state.hpp"
#include "pack/path_rules.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/json_strict.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kBadKey = "Некорректный ключ издателя";
constexpr std::string_view kBadEnvelope = "Некорректная подпись манифеста";
constexpr std::string_view kBadPayload = "Некорректный манифест";
constexpr std::string_view kTooLarge = "Манифест слишком большой";
constexpr std::string_view kNotSigned = "Подпись сборки не подтверждена";
constexpr std::string_view kOtherPack = "Манифест принадлежит другой сборке";
constexpr std::string_view kDamaged = "Манифест повреждён";
constexpr std::string_view kBadList = "Некорректный список файлов";
constexpr std::string_view kBadDefaultsPath = "Недопустимый путь настроек сборки";
constexpr std::string_view kBadEntry = "Некорректные параметры файла";
constexpr std::string_view kPackTooLarge = "Сборка слишком большая";
constexpr std::string_view kCannotCreateGameDir = "Не удалось создать папку сборки";
constexpr std::string_view kNoReply = "Не удалось получить манифест сборки. Повторите проверку.";
constexpr std::string_view kServerDown = "Сервер сборки недоступен. Повторите проверку.";
constexpr std::string_view kBodyFailed = "Загрузка манифеста прервалась";
constexpr std::string_view kSourceRefused = "Источник сборки не разрешён";
constexpr std::string_view kCannotSave = "Не удалось сохранить манифест";
constexpr std::string_view kCannotApply = "Не удалось применить манифест";

// Given to the strict parser as its depth limit and applied again by ManifestSax, which refuses
// the container that would be the 65th open at once.
constexpr std::size_t kMaxDepth = 64;
// Threads that apply the path rules to a manifest's entries, and the fewest
// entries worth a thread of its own.
constexpr std::size_t kCheckThreads = 8;
constexpr std::size_t kEntriesPerThread = 256;

Error error(std::string_view text) { return fail(std::string(text)); }

// Returns a view into the caller's text, so that text must outlive the result. For "  ab\n" the
// first kept index is 2 and the last is 3, which gives a length of 2; text of spaces alone gives
// an empty view.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Builds the value like the library's own DOM parser and refuses a repeated
// `files` or `defaults` key, or a repeated key of an entry of those lists.
class ManifestSax {
public:
    using json = nlohmann::json;

    // With false the DOM parser records an error instead of throwing, which is why failed() has to
    // ask it.
    explicit ManifestSax(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }

    // An object's role follows from its position: the outermost is the root, one directly inside a
    // watched list is an entry, and deeper ones are other, where repeated keys pass. The push
    // comes first so that an object past the depth limit never reaches the DOM parser.
    bool start_object(std::size_t size) {
        Role role = Role::other;
        if (frames_.empty()) role = Role::root;
        else if (frames_.back().role == Role::list) role = Role::entry;
        return push(role) && dom_.start_object(size);
    }
    bool start_array(std::size_t size) {
        // Only an array that is the direct value of the root's "files" or "defaults" becomes a
        // list. The key is known from last_key, which key() stored just before this call.
        Role role = Role::other;
        if (!frames_.empty() && frames_.back().role == Role::root &&
            (frames_.back().last_key == "files" || frames_.back().last_key == "defaults"))
            role = Role::list;
        return push(role) && dom_.start_array(size);
    }
    bool key(json::string_t& value) {
        if (!frames_.empty()) {
            Frame& frame = frames_.back();
            frame.last_key = value;
            const bool watched =
                (frame.role == Role::root && (value == "files" || value == "defaults")) ||
                (frame.role == Role::entry && (value == "path" || value == "size" || value == "sha256"));
            // insert reports false the second time a key turns up in the same object, and
            // returning false stops the parse. In {"files":[],"files":[]} this happens at the
            // second key, before its value could replace the first.
            if (watched && !frame.keys.insert(value).second) {
                duplicate_ = true;
                return false;
            }
        }
        return dom_.key(value);
    }
    // Each end call removes the frame its start call pushed, so frames_.back() is again the
    // enclosing container when the next key or value arrives.
    bool end_object() {
        frames_.pop_back();
        return dom_.end_object();
    }
    bool end_array() {
        frames_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

    bool failed() const { return duplicate_ || too_deep_ || dom_.is_errored(); }

private:
    enum class Role { root, list, entry, other };
    // One open object or array. The set holds watched keys only, so it stays at three strings or
    // fewer however many members an object has.
    struct Frame {
        Role role;
        std::string last_key;
        std::set<std::string> keys;
    };

    bool push(Role role) {
        if (frames_.size() >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        frames_.push_back(Frame{role, {}, {}});
        return true;
    }

    // Keeps a reference to the root value given to the constructor, so that value must outlive the
    // handler.
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<Frame> frames_;
    bool duplicate_ = false;
    bool too_deep_ = false;
};

// Appends to out as it goes, so after a false return the vector may hold part of the list and must
// be dropped, as parse_manifest does. Members other than the three read here are ignored.
bool read_entries(const nlohmann::json& list, std::vector<Entry>& out) {
    if (!list.is_array()) return false;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_object()) return false;
        auto path = get_string(item, "path");
        auto sha = get_string(item, "sha256");
        const auto* size = get_member(item, "size");
        // The library stores only non-negative integers that fit 64 bits as unsigned, so -1, 1.0
        // and "1" are refused as sizes, and the get below cannot lose anything.
        if (!path || !sha || size == nullptr || !size->is_number_unsigned()) return false;
        out.push_back(Entry{std::move(*path), size->get<std::uint64_t>(), std::move(*sha)});
    }
    return true;
}

bool allowed_defaults_path(std::string_view path) {
    for (std::string_view prefix : {"instance/config/", "instance/defaultconfigs/", "instance/resourcepacks/",
                                    "instance/shaderpacks/", "instance/local/"}) {
        if (path.starts_with(prefix)) return true;
    }
    return path.starts_with("instance/kubejs/config/") && path.ends_with(".json");
}

// Upper-case hex is refused, so a digest has a single accepted spelling and can be compared as
// plain text.
bool hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    // Plain ASCII, as nearly every pack path is, lower-cases byte by byte
    // exactly as the Unicode rules do.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i and change which paths count as equal. The result can differ from
    // the input in byte length.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Trimming lets the key text carry a trailing newline, while whitespace inside it is left for the
// decoder to judge.
Result<std::vector<std::uint8_t>> publisher_key(std::string_view key_text) {
    auto decoded = base64_decode_strict(trim_space(key_text));
    if (!decoded) return error(kBadKey);
    return std::move(*decoded);
}

// Returns the signed bytes rather than the parsed value, so that what is later parsed and saved is
// exactly what the signature covers.
Result<std::string> verify_manifest_signature(std::string_view envelope, const PackEnv& env) {
    const std::vector<std::uint8_t> key = TRY(publisher_key(env.publisher_key_text));

    JsonLimits envelope_limits;
    // The body size is the fetch's own check; this only bounds the parser.
    envelope_limits.max_bytes = 4 * kMaxEnvelopeBytes;
    envelope_limits.max_depth = 2;
    auto parsed = parse_json_strict(envelope, envelope_limits);
    if (!parsed) return error(kBadEnvelope);
    const auto& object = parsed.value();
    // Two members in total, with both names found below, means that an envelope with an extra
    // field is refused.
    if (!object.is_object() || object.size() != 2) return error(kBadEnvelope);
    auto payload_text = get_string(object, "payload");
    auto signature_text = get_string(object, "signature");
    if (!payload_text || !signature_text) return error(kBadEnvelope);

    auto payload = base64_decode_strict(*payload_text);
    if (!payload) return error(kBadPayload);
    auto signature = base64_decode_strict(*signature_text);
    if (!signature) return error(kBadEnvelope);
    // Comes before the signature check so that oversized data is never hashed. 6291456 bytes make
    // 8388608 Base64 characters, the whole of kMaxEnvelopeBytes, so a reply within the fetch limit
    // cannot get here with more; the check matters for a caller that passes a larger envelope.
    if (payload->size() > kMaxPayloadBytes) return error(kTooLarge);
    // The signature covers the decoded payload, not its Base64 text. Nothing inside the payload is
    // interpreted before this line.
    if (!ed25519_verify(key, *payload, *signature)) return error(kNotSigned);

    std::string bytes(payload->begin(), payload->end());
    JsonLimits payload_limits;
    payload_limits.max_bytes = kMaxPayloadBytes;
    payload_limits.max_depth = kMaxDepth;
    // Repeated keys are left to ManifestSax, which refuses just those that could change the file
    // lists.
    payload_limits.allow_duplicate_keys = true;
    auto value = parse_json_strict(bytes, payload_limits);
    if (!value) return error(kBadPayload);

    auto server_id = get_string(value.value(), "serverId");
    const auto* protocol = get_member(value.value(), "protocol");
    // A good signature alone is not enough: a manifest signed with the same key for another server
    // stops here. The protocol must be the integer 1, so "1" and 1.0 are refused too.
    if (!server_id || *server_id != env.server_id || protocol == nullptr || !protocol->is_number_unsigned() ||
        protocol->get<std::uint64_t>() != 1)
        return error(kOtherPack);
    return bytes;
}

Result<Manifest> parse_manifest(std::string_view payload) {
    nlohmann::json root;
    ManifestSax sax(root);
    // The last argument makes any text after the JSON value an error.
    const bool parsed = nlohmann::json::sax_parse(payload, &sax, nlohmann::json::input_format_t::json, true);
    if (!parsed || sax.failed() || !root.is_object()) return error(kDamaged);

    Manifest manifest;
    const auto* files = get_member(root, "files");
    if (files == nullptr || !read_entries(*files, manifest.files)) return error(kDamaged);
    // Unlike "files", this list may be absent, which leaves manifest.defaults empty.
    if (const auto* defaults = get_member(root, "defaults")) {
        if (!read_entries(*defaults, manifest.defaults)) return error(kDamaged);
    }
    return manifest;
}

// Works in three passes: path text in order, folders on several threads, then all remaining rules
// in manifest order. The last pass picks the error, so the same manifest and file system give the
// same message however the threads were scheduled.
Result<void> check_manifest(const std::filesystem::path& game_dir, const Manifest& manifest) {
    if (manifest.files.empty() || manifest.files.size() + manifest.defaults.size() > kMaxEntries)
        return error(kBadList);

    // The game folder is opened once for all entries, and each folder that
    // holds entries once for all of them. The path rules only read the file
    // system, so they run for all folders at once on a few threads; the
    // checks below then take their verdicts in manifest order.
    const PackPaths paths(game_dir);
    const std::size_t count = manifest.files.size() + manifest.defaults.size();
    // Gives both lists one running index, files first. With 3 files, index 4 is defaults[1].
    auto entry_at = [&](std::size_t i) -> const Entry& {
        return i < manifest.files.size() ? manifest.files[i] : manifest.defaults[i - manifest.files.size()];
    };
    // Needs no lock: an index sits in one group at most and a group goes to one thread, so no two
    // threads write the same slot. The joins below make the writes visible to the last pass.
    std::vector<std::optional<Error>> refused(count);
    // Entries whose text passes, grouped by the folder that holds them, each
    // group in manifest order.
    std::vector<std::vector<std::size_t>> groups;
    {
        // The keys are views into the manifest's own paths, which stay unchanged for the whole
        // call.
        std::unordered_map<std::string_view, std::size_t> group_of;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view path = entry_at(i).path;
            if (auto text = check_pack_path_text(path); !text) {
                refused[i] = std::move(text).take_error();
                continue;
            }
            // A folder seen for the first time gets the next free group number. For
            // "instance/mods/a.jar" the key is "instance/mods", and a later "instance/mods/b.jar"
            // finds the same group.
            const auto [it, added] = group_of.try_emplace(path.substr(0, path.rfind('/')), groups.size());
            if (added) groups.emplace_back();
            groups[it->second].push_back(i);
        }
    }
    std::atomic<std::size_t> next{0};
    // Past the first refusal nothing more needs to be looked at.
    std::atomic<std::size_t> first_refused{count};
    // Lowers first_refused to i unless it is already lower. A failed exchange reloads seen_first,
    // so the loop ends once a smaller index is stored: threads reporting 30 and 12 leave 12 in
    // either order.
    auto note_refused = [&](std::size_t i) {
        std::size_t seen_first = first_refused.load();
        while (i < seen_first && !first_refused.compare_exchange_weak(seen_first, i)) {
        }
    };
    // The lowest text refusal is enough, since later ones can never be the reported error.
    for (std::size_t i = 0; i < count; ++i) {
        if (refused[i]) {
            note_refused(i);
            break;
        }
    }
    // Run by every thread at once; fetch_add hands each group number to exactly one of them. Only
    // entries at or past a known refusal are skipped, so the lowest refused index is always found.
    auto validate = [&] {
        for (std::size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1)) {
            const auto& group = groups[g];
            if (group.front() >= first_refused.load()) continue;
            const std::string_view first = entry_at(group.front()).path;
            const platform::Opened folder = paths.open_folder(first.substr(0, first.rfind('/')));
            for (std::size_t i : group) {
                // Indexes in a group ascend, so the rest can be left as well. This also ends the
                // group after one of its own entries has been refused.
                if (i >= first_refused.load()) break;
                auto verdict = paths.validate_in(folder, entry_at(i).path);
                if (verdict) continue;
                refused[i] = std::move(verdict).take_error();
                note_refused(i);
            }
        }
    };
    std::vector<std::thread> helpers;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1,
    // meaning no helpers.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kCheckThreads);
    // With 600 entries and enough cores, t = 1 and t = 2 pass (256 and 512 are below 600) and t =
    // 3 does not, which gives two helpers beside the calling thread. Up to 256 entries start none.
    for (std::size_t t = 1; t < threads && t * kEntriesPerThread < count; ++t) {
        try {
            helpers.emplace_back(validate);
        } catch (...) {
            break;  // the calling thread still does the work
        }
    }
    validate();
    // The helpers use this function's locals by reference and write to refused, so all must have
    // finished before the slots are read or the function returns.
    for (auto& helper : helpers) helper.join();

    std::unordered_set<std::string> seen;
    seen.reserve(count);
    std::uint64_t total = 0;
    std::size_t index = 0;
    // Takes its index from a counter, so it must be called once per entry in the order entry_at
    // uses, files and then defaults.
    auto check = [&](const Entry& entry, bool is_default) -> Result<void> {
        const std::size_t i = index++;
        if (is_default && !allowed_defaults_path(entry.path)) return error(kBadDefaultsPath);
        if (refused[i]) return std::move(*refused[i]);
        // One set serves both lists, so a path may not appear in files and defaults together, nor
        // twice with different case, as in "instance/mods/A.jar" and "instance/mods/a.jar".
        if (!seen.insert(unicode_lower(entry.path)).second) return error(kBadEntry);
        if (!hex_digest(entry.sha256)) return error(kBadEntry);
        if (entry.size > kMaxEntrySize) return error(kBadEntry);
        // Cannot overflow: each size is already at most 2147483648 and the sum is tested after
        // every addition. Ten entries of that size reach kMaxPackSize exactly and pass; one more
        // byte is refused.
        total += entry.size;
        if (total > kMaxPackSize) return error(kPackTooLarge);
        return {};
    };
    for (const auto& entry : manifest.files) {
        TRY(check(entry, false));
    }
    for (const auto& entry : manifest.defaults) {
        TRY(check(entry, true));
    }
    return {};
}

// Owns temp_fd and closes it on every path, but leaves a failed temporary file for the caller to
// remove.
Result<void> save_pack_manifest(std::string_view payload, const std::atomic<bool>& cancel, int dir_fd,
                                const std::string& temp_name, platform::UniqueFd temp_fd, const FileIo& io) {
    if (io.write_all(temp_fd.get(), payload.data(), payload.size(), temp_name) != 0) return error(kCannotSave);
    // The data must be on disk before the rename, or a power loss could leave the final name
    // pointing at an incomplete file.
    if (io.sync(temp_fd.get(), temp_name) != 0) return error(kCannotSave);
    if (temp_fd.close() != 0) return error(kCannotSave);
    // The last point where a stop still keeps the old copy; after the rename the new one is in
    // place.
    TRY(check_cancelled(cancel));
    if (io.rename_at(dir_fd, temp_name, dir_fd, std::string(kManifestFileName), temp_name) != 0)
        return error(kCannotApply);
    return {};
}

namespace {

// Creates the game folder with its missing parents, owner-only, and flushes
// the folder that holds each new level. An existing game folder of ours that
// others can read is made owner-only: the game writes logs with secrets there.
Result<void> prepare_game_dir(const std::filesystem::path& game_dir) {
    std::vector<std::filesystem::path> created;
    if (platform::make_private_dirs(game_dir, &created) != 0) return error(kCannotCreateGameDir);
    for (const auto& level : created) {
        if (platform::sync_dir(level.parent_path()) != 0) return error(kCannotCreateGameDir);
    }
    struct stat st{};
    // Folders just created are private already, so only an older one needs the change. The mask
    // clears the group and other bits and keeps the rest, turning 0755 into 0700. A failed chmod
    // does not stop the fetch.
    if (created.empty() && ::stat(game_dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(game_dir.c_str(), st.st_mode & 07700);
    return {};
}

// Whether the saved copy in the open game folder holds exactly these bytes.
bool holds_exactly(int dir_fd, std::string_view payload) {
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; the S_ISREG test
    // below then rejects it.
    auto saved = platform::open_beneath(dir_fd, kManifestFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                                        platform::Links::refuse);
    if (!saved.ok()) return false;
    struct stat st{};
    if (::fstat(saved.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != payload.size())
        return false;
    std::string bytes(payload.size(), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(saved.fd.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        // An error or an early end of file counts as different, which costs the caller no more
        // than a fresh save.
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return bytes == payload;
}

// Collects the body of a 200 reply and reads nothing of any other.
class BodyCollector : public http::Sink {
public:
    bool on_head(int status, const http::Fields&) override { return status == 200; }
    bool on_data(std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
    std::string body;
};

}  // namespace

Result<Manifest> fetch_pack_manifest(const std::filesystem::path& game_dir, const std::string& source,
                                     const http::Client& client, const std::atomic<bool>& cancel, const PackEnv& env) {
    // Comes first because the path checks and the save both open this folder.
    TRY(prepare_game_dir(game_dir));
    TRY(check_cancelled(cancel));

    http::Request request;
    request.url = source + std::string(kManifestPath);
    request.max_body = kMaxEnvelopeBytes;
    request.cancelled = [&cancel] { return cancel.load(); };
    BodyCollector body;
    const http::Response response = client.perform(request, &body);

    if (!response.head_received) {
        if (response.failure == http::Failure::cancelled) return error(kStoppedText);
        return error(kNoReply);
    }
    // Tested before the failure code, so a reply with another status gives this text however its
    // body ended.
    if (response.status != 200) return error(kServerDown);
    if (response.failure == http::Failure::body_failed) return error(kBodyFailed);
    TRY(check_cancelled(cancel));
    if (response.failure == http::Failure::too_large || body.body.size() > kMaxEnvelopeBytes) return error(kTooLarge);
    if (!response.ok()) return error(kBodyFailed);

    // The reply is not looked into unless it came from the built-in source; a correct signature
    // does not make up for another one.
    if (source != env.builtin_source) return error(kSourceRefused);
    const std::string payload = TRY(verify_manifest_signature(body.body, env));
    // Asks for the envelope's memory back before the payload is parsed into a second structure.
    body.body.clear();
    body.body.shrink_to_fit();

    Manifest manifest = TRY(parse_manifest(payload));
    TRY(check_manifest(game_dir, manifest));

    FileIo io(env.fault);
    auto dir = platform::open_dir(game_dir);
    if (!dir.ok()) return error(kCannotSave);
    // A launch after an unchanged manifest writes and flushes nothing.
    if (holds_exactly(dir.fd.get(), payload)) return manifest;
    const std::string temp_name = partial_name("pack-manifest");
    // A temporary file of ours left by a crash must not block every later
    // save, and those of launchers that have ended are of no use to anyone.
    ::unlinkat(dir.fd.get(), temp_name.c_str(), 0);
    remove_ended_partials(dir.fd.get(), "pack-manifest.quor-partial-");
    // O_EXCL fails if the name exists, so this descriptor always belongs to a file created here;
    // that is why a leftover had to be unlinked first.
    auto temp = io.open_beneath(FsOp::create, dir.fd.get(), temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                0644, platform::Links::refuse, temp_name);
    if (!temp.ok()) return error(kCannotSave);
    if (auto saved = save_pack_manifest(payload, cancel, dir.fd.get(), temp_name, std::move(temp.fd), io);
        !saved) {
        ::unlinkat(dir.fd.get(), temp_name.c_str(), 0);
        return std::move(saved).take_error();
    }
    // The new name must survive a power loss too.
    platform::UniqueFd listing(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid() || io.sync(listing.get(), game_dir.string()) != 0) return error(kCannotApply);
    return manifest;
}

}  // namespace qv::pack

/*
 * Decides whether an announced release may be used and supplies what the update needs to know
 * about the running launcher. validate_release takes a record through version, size, digest form,
 * origin and signature, and hands back the parsed version only when all of them pass. The origin
 * check relies on libcurl's URL parser, the signature check on the exact text from
 * release_signed_text. Separate helpers find the running executable, hash a file and send progress
 * to the page; no state is kept between calls.
 */
#include "update/release_check.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/paths.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/settings.hpp"
#include "update/update_paths.hpp"

namespace qv::update {
namespace {

constexpr std::size_t kHashBlock = 65536;

// Changes A to Z only, whatever the locale; other bytes, UTF-8 included, stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A SHA-256 digest is 32 bytes, hence 64 characters. Upper case is refused, which keeps the form
// equal to what hash_launcher_file returns.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    // libcurl allocates the text and leaves freeing it to the caller; taking ownership before the
    // copy frees it even if the copy throws.
    std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

// Kept apart because validate_release reports an unreadable address and a forbidden origin with
// different messages.
enum class OriginCheck { unparsable, refused, allowed };

OriginCheck check_origin(const std::string& text, const ReleaseOrigin& origin) {
    // The parser reads up to the first NUL, so the check would pass on a prefix
    // of the address; control characters never belong in one: C0, DEL, and
    // C1 (U+0080 to U+009F, the UTF-8 bytes C2 80 to C2 9F).
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return OriginCheck::unparsable;
        // The lead byte has to be C2: C2 85 is refused, while C2 A0 and D0 85 are ordinary
        // characters and pass.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return OriginCheck::unparsable;
    }
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return OriginCheck::unparsable;
    // Any scheme parses; only the origin check decides about it.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return OriginCheck::unparsable;

    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    // With this flag an address without a port yields its scheme's default, so https without one
    // gives "443" and still matches an origin on 443.
    const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto user = url_part(url.get(), CURLUPART_USER);
    const auto password = url_part(url.get(), CURLUPART_PASSWORD);

    // Only the address's scheme is lowered here, so `origin.scheme` must already be lower case;
    // for the host both sides are lowered.
    if (!scheme || lower_ascii(*scheme) != origin.scheme) return OriginCheck::refused;
    if (!host || host->empty() || lower_ascii(*host) != lower_ascii(origin.host)) return OriginCheck::refused;
    if (!port) return OriginCheck::refused;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be a number: trailing characters leave `end` short of the end, and a
    // value too large for `unsigned` sets `ec`.
    if (ec != std::errc() || end != port->data() + port->size() || value != origin.port) return OriginCheck::refused;
    if (user && !user->empty()) return OriginCheck::refused;
    // A password is refused even when empty, unlike the user name above.
    if (password) return OriginCheck::refused;
    return OriginCheck::allowed;
}

}  // namespace

ReleaseOrigin default_release_origin() { return {"https", std::string(settings::kContentDeliveryHost), 443}; }

// The signature covers these exact bytes, so a changed separator, order or number format makes
// every existing signature fail. The size is written in decimal: 2048 ends the text as "2048",
// with no line break after it. During validation the url and sha256 have already been checked and
// cannot contain a line break themselves.
std::string release_signed_text(const auth::Release& release) {
    return release.version + "\n" + release.url + "\n" + release.sha256 + "\n" + std::to_string(release.size);
}

Result<SemVer> validate_release(const auth::Release& release, const std::vector<std::uint8_t>& publisher_key) {
    return validate_release(release, publisher_key, default_release_origin());
}

Result<SemVer> validate_release(const auth::Release& release, const std::vector<std::uint8_t>& publisher_key,
                                const ReleaseOrigin& origin) {
    auto version = parse_semver(release.version);
    if (!version) return fail("Некорректная версия обновления");
    // Both limits are inclusive: 1024 and 209715200 bytes pass, 1023 does not.
    if (release.size < kMinReleaseSize || release.size > kMaxReleaseSize || !is_lower_hex_digest(release.sha256))
        return fail("Некорректные параметры обновления");
    switch (check_origin(release.url, origin)) {
        case OriginCheck::unparsable:
            return fail("Некорректный адрес обновления");
        case OriginCheck::refused:
            return fail("Источник обновления не разрешён");
        case OriginCheck::allowed:
            break;
    }
    const auto signature = base64_decode_strict(release.signature);
    if (!signature) return fail("Некорректная подпись обновления");
    // Signed over the record as received, not over the parsed version or a normalised address.
    if (!ed25519_verify(publisher_key, release_signed_text(release), *signature))
        return fail("Подпись обновления не подтверждена");
    return std::move(*version);
}

Result<std::string> hash_launcher_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail("Не удалось проверить лаунчер");
    Sha256 hasher;
    std::vector<std::uint8_t> buffer(kHashBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // An interrupted read has consumed nothing, so it is repeated; this test must stay ahead
        // of the general error test.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Не удалось прочитать лаунчер");
        // Zero means end of file. An empty file is no error and gives the digest of no bytes.
        if (n == 0) break;
        // A read may return less than a full block, and the rest of the buffer then holds old
        // data, so only `n` bytes are hashed.
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    const auto digest = hasher.finish();
    return to_hex_lower(digest);
}

Result<std::filesystem::path> running_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink(std::string(kSelfExe), ec);
    if (ec || path.empty() || !path.is_absolute()) return fail("Не удалось найти лаунчер");
    // A file replaced or removed while we run is reported with this suffix;
    // the launcher that lives at the path is what an update must look at.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = path.string();
    // "/opt/app (deleted)" becomes "/opt/app" unless a file with that full name exists, which
    // keeps a launcher whose real name ends this way. A failed lookup counts as not existing, so
    // the suffix is cut then too.
    if (text.ends_with(kDeleted) && !std::filesystem::exists(path, ec))
        return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
    return path;
}

void emit_update_progress(shell::App& app, std::string_view message, std::optional<double> progress) {
    nlohmann::json payload = nlohmann::json::object();
    payload["message"] = std::string(message);
    // Both arms are made json because a number and a null share no common type; the key is present
    // either way.
    payload["progress"] = progress ? nlohmann::json(*progress) : nlohmann::json(nullptr);
    try {
        app.emit(kUpdateEvent, payload);
    } catch (...) {
        // The page may be gone; the run goes on.
    }
}

}  // namespace qv::update

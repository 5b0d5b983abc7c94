/*
 * Turns JSON into account records and profiles back into JSON. Each record has a table of fields,
 * and read_record walks that table for both the object and the array form, so the order of a table
 * is also the order of the positional form. Nested records go back through the public readers: a
 * session reads its profile, and a profile its playtime entries. The two profile writers share one
 * template and emit the keys that the profile table reads.
 */
#include "auth/records.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qv::auth {
namespace {

using nlohmann::json;

// ---- field types ---------------------------------------------------------

bool read_text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

bool read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// The parser keeps "-0" as a signed integer and "1.0", "1e3" and anything
// past 2^64-1 as floating point, so only its unsigned kind is accepted.
bool read_u64(const json& v, std::uint64_t& out) {
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
    return true;
}

// Null clears the value and still counts as a successful read, so 5 gives 5, null gives an empty
// optional, and -5 or "5" fails.
bool read_optional_u64(const json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    std::uint64_t n = 0;
    if (!read_u64(v, n)) return false;
    out = n;
    return true;
}

bool read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

bool read_playtime_list(const json& v, std::vector<Playtime>& out) {
    if (!v.is_array()) return false;
    // Entries gather in a local list, so one bad entry fails the read without leaving a
    // half-filled list in the record.
    std::vector<Playtime> list;
    list.reserve(v.size());
    for (const auto& element : v) {
        auto entry = read_playtime(element);
        if (!entry) return false;
        list.push_back(std::move(entry).value());
    }
    out = std::move(list);
    return true;
}

// ---- the reading convention ----------------------------------------------

template <class R>
struct FieldSpec {
    // Compared exactly, case included, and also named in the failure text.
    std::string_view key;
    // Object form only: a missing key fails the read. Fields that may be left
    // out keep the record's default member value.
    bool required_key;
    // A plain function pointer: the table lambdas must stay without captures to convert to it. It
    // returns false when the value has the wrong type.
    bool (*read)(const json&, R&);
};

// Fills a record from either JSON form using its field table. N is the number of fields and so the
// longest array accepted; min_elements limits only the array form, while required_key applies only
// to the object form. The record is returned only after every check has passed, so callers never
// see a partly read one.
template <class R, std::size_t N>
Result<R> read_record(const json& value, const std::array<FieldSpec<R>, N>& fields, std::size_t min_elements,
                      std::string_view record) {
    // Value initialisation applies the default member values, which fields left out of the input
    // then keep.
    R out{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                if (!fields[i].read(member, out)) {
                    return fail(std::string(record) + ": `" + std::string(fields[i].key) + "` has the wrong type");
                }
                // Marked only after a successful read. A key that is present with a null the field
                // does not accept therefore fails as a wrong type, not as missing.
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required_key) {
                return fail(std::string(record) + ": `" + std::string(fields[i].key) + "` is missing");
            }
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() > N) return fail(std::string(record) + ": too many elements");
        if (value.size() < min_elements) return fail(std::string(record) + ": too few elements");
        // Runs over the elements given, not over N, so a shorter array leaves the trailing fields
        // at their defaults.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields[i].read(value[i], out)) {
                // Positions in the text count from 1: a bad value at index 0 is reported as
                // element 1.
                return fail(std::string(record) + ": element " + std::to_string(i + 1) + " has the wrong type");
            }
        }
        return out;
    }
    return fail(std::string(record) + ": not a JSON object or array");
}

const std::array<FieldSpec<Playtime>, 3> kPlaytimeFields{{
    {"serverId", true, [](const json& v, Playtime& r) { return read_text(v, r.serverId); }},
    {"serverName", true, [](const json& v, Playtime& r) { return read_text(v, r.serverName); }},
    {"milliseconds", true, [](const json& v, Playtime& r) { return read_u64(v, r.milliseconds); }},
}};

// Keep this order: moving a row changes what each array position means, and swapping two text
// fields such as uuid and nickname would still read without an error. In the object form
// registeredAt, skinUrl and capeUrl may be null or absent, but playtime and the two change times
// may only be absent, because their readers refuse null. A nine-element array ends at capeUrl and
// leaves both change times at 0.
const std::array<FieldSpec<Profile>, 11> kProfileFields{{
    {"registeredAt", false, [](const json& v, Profile& r) { return read_optional_u64(v, r.registeredAt); }},
    {"playtime", false, [](const json& v, Profile& r) { return read_playtime_list(v, r.playtime); }},
    {"uuid", true, [](const json& v, Profile& r) { return read_text(v, r.uuid); }},
    {"nickname", true, [](const json& v, Profile& r) { return read_text(v, r.nickname); }},
    {"login", true, [](const json& v, Profile& r) { return read_text(v, r.login); }},
    {"needsNickname", true, [](const json& v, Profile& r) { return read_bool(v, r.needsNickname); }},
    {"model", true, [](const json& v, Profile& r) { return read_text(v, r.model); }},
    {"skinUrl", false, [](const json& v, Profile& r) { return read_optional_text(v, r.skinUrl); }},
    {"capeUrl", false, [](const json& v, Profile& r) { return read_optional_text(v, r.capeUrl); }},
    {"passwordChangeAvailableAt", false,
     [](const json& v, Profile& r) { return read_u64(v, r.passwordChangeAvailableAt); }},
    {"nicknameChangeAvailableAt", false,
     [](const json& v, Profile& r) { return read_u64(v, r.nicknameChangeAvailableAt); }},
}};
// The positional form needs the first nine elements; skin and cape may be
// null there but not left off.
constexpr std::size_t kProfileMinElements = 9;

const std::array<FieldSpec<Session>, 4> kSessionFields{{
    {"accessToken", true, [](const json& v, Session& r) { return read_text(v, r.accessToken); }},
    {"refreshToken", true, [](const json& v, Session& r) { return read_text(v, r.refreshToken); }},
    {"expiresAt", true, [](const json& v, Session& r) { return read_u64(v, r.expiresAt); }},
    {"profile", true,
     [](const json& v, Session& r) {
         // The inner failure text is dropped here; read_record reports only that `profile` has the
         // wrong type. To find the faulty key, read the profile on its own.
         auto profile = read_profile(v);
         if (!profile) return false;
         r.profile = std::move(profile).value();
         return true;
     }},
}};

const std::array<FieldSpec<Release>, 5> kReleaseFields{{
    {"version", true, [](const json& v, Release& r) { return read_text(v, r.version); }},
    {"url", true, [](const json& v, Release& r) { return read_text(v, r.url); }},
    {"sha256", true, [](const json& v, Release& r) { return read_text(v, r.sha256); }},
    {"size", true, [](const json& v, Release& r) { return read_u64(v, r.size); }},
    {"signature", true, [](const json& v, Release& r) { return read_text(v, r.signature); }},
}};

// Both branches name J because the conditional operator needs one common type. J cannot be deduced
// from the argument, so callers spell it out.
template <class J>
J optional_value(const std::optional<std::uint64_t>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
J optional_value(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

// Both writers fill the same members; only the object type differs.
template <class J>
J profile_object(const Profile& p) {
    // Starts as an explicit array so that a profile without playtime is written as [] and not as
    // null, which read_playtime_list would refuse.
    J playtime = J::array();
    for (const auto& entry : p.playtime) {
        J item = J::object();
        item["serverId"] = entry.serverId;
        item["serverName"] = entry.serverName;
        item["milliseconds"] = entry.milliseconds;
        playtime.push_back(std::move(item));
    }
    J out = J::object();
    // Absent optional fields are written as null instead of being left out, so the set of keys is
    // the same for each profile.
    out["registeredAt"] = optional_value<J>(p.registeredAt);
    out["playtime"] = std::move(playtime);
    out["uuid"] = p.uuid;
    out["nickname"] = p.nickname;
    out["login"] = p.login;
    out["needsNickname"] = p.needsNickname;
    out["model"] = p.model;
    out["skinUrl"] = optional_value<J>(p.skinUrl);
    out["capeUrl"] = optional_value<J>(p.capeUrl);
    out["passwordChangeAvailableAt"] = p.passwordChangeAvailableAt;
    out["nicknameChangeAvailableAt"] = p.nicknameChangeAvailableAt;
    return out;
}

}  // namespace

Result<Playtime> read_playtime(const json& value) { return read_record(value, kPlaytimeFields, 3, "playtime"); }

Result<Profile> read_profile(const json& value) {
    return read_record(value, kProfileFields, kProfileMinElements, "profile");
}

Result<Session> read_session(const json& value) { return read_record(value, kSessionFields, 4, "session"); }

Result<Release> read_release(const json& value) { return read_record(value, kReleaseFields, 5, "release"); }

// Uses ordered_json because it keeps insertion order, so the order of the assignments in
// profile_object is the order of the text. The indent of -1 selects the compact form.
std::string serialize_profile(const Profile& profile) {
    // A profile read from a reply holds valid UTF-8; one built in code might
    // not, and writing it must still not fail.
    return profile_object<nlohmann::ordered_json>(profile).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The 64-bit members are stored as unsigned numbers, the kind read_u64 accepts, so read_profile
// can read this value back.
json profile_to_value(const Profile& profile) { return profile_object<json>(profile); }

}  // namespace qv::auth

/*
 * Sends one HTTP request per call through libcurl and turns the outcome into a Response.
 * Client::perform checks the request, borrows an easy handle from a pool and points the libcurl
 * callbacks at a Transfer in its own stack frame; on_header gathers and publishes the head,
 * on_body passes the body to the sink or the Response, and on_progress watches for cancellation
 * and silence. A callback that ends a transfer records why in Transfer::stop before it returns,
 * and perform maps that reason to a Failure afterwards. Concurrent calls meet only in
 * Client::Impl, where mutexes guard the libcurl share and the handle pool.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <mutex>

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept for reuse; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 16;
// Reply heads are small; a server that sends more is not one we talk to.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// Written only inside the call_once below, so every thread that returns from call_once may read it
// without a lock.
std::once_flag g_global_once;
CURLcode g_global_code = CURLE_OK;

// A failed initialisation is remembered: later calls return false again without a second try.
bool global_init() {
    std::call_once(g_global_once, [] { g_global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return g_global_code == CURLE_OK;
}

// Independent of the locale, and defined for negative char values, which std::tolower is not.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal lengths are settled first, so the loop may index b with a's bounds.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// The result points into the caller's storage and is empty when the text is all blanks.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Space, ':' and NUL are outside this set. The view built from the literal leaves out its
// terminator, so find does not match a NUL either.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that would split into two, or smuggle a NUL, must never be sent.
bool header_is_safe(const Header& header) {
    // The loop below would let an empty name through, since it has no character to reject.
    if (header.name.empty()) return false;
    for (char c : header.name) {
        if (!is_token_char(c)) return false;
    }
    // A NUL would also cut the line short, because HeaderList::add hands it over as a C string.
    // Other bytes, non-ASCII ones included, pass.
    for (char c : header.value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equals_ignore_case(h.name, name)) return true;
    }
    return false;
}

// Why a callback ended the transfer. libcurl reports such an end only with a general code, so the
// reason has to be kept here; none means that no callback stopped it.
enum class Stop { none, cancelled, too_large, idle, bad_head };

// The state of one call, reached by the callbacks through their user pointer. It refers to the
// request and response without owning them, and sink may be null. The callbacks run on the thread
// inside curl_easy_perform, so no lock is needed.
struct Transfer {
    Transfer(const Request& req, Sink* out, Response& resp, std::optional<std::chrono::milliseconds> idle)
        : request(req), sink(out), response(resp), idle_timeout(idle) {}

    const Request& request;
    Sink* sink;
    Response& response;
    std::optional<std::chrono::milliseconds> idle_timeout;

    // The head being read stays in these two until its blank line, so the response never shows an
    // interim or half-read head.
    int pending_status = 0;
    Fields pending_headers;
    // Not reset between heads: interim 1xx heads count towards kMaxHeadBytes too.
    std::size_t head_bytes = 0;
    std::uint64_t received = 0;
    curl_off_t last_upload = 0;
    Clock::time_point last_activity = Clock::now();
    Stop stop = Stop::none;

    void touch() { last_activity = Clock::now(); }
    bool cancel_requested() const { return request.cancelled && request.cancelled(); }
};

// The whole text must be digits: "12" gives 12, while "+12", "12, 12", an empty text and a value
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Status line: "HTTP/x.y NNN reason".
int parse_status_line(std::string_view line) {
    // For "HTTP/1.1 404 Not Found" the space is at index 8, the code is "404" and value grows 4,
    // 40, 404. A malformed line gives 0, which on_header treats like an interim head and drops.
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    auto code = line.substr(space + 1, 3);
    if (code.size() != 3) return 0;
    int value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// libcurl calls this once per complete header line. Returning anything but the given length makes
// it abort, so each refusal sets stop and returns 0.
size_t on_header(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t length = size * count;
    t.touch();
    // Trailers of a chunked body come through here too; the head is settled.
    if (t.response.head_received) return length;

    t.head_bytes += length;
    if (t.head_bytes > kMaxHeadBytes) {
        t.stop = Stop::bad_head;
        return 0;
    }

    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // The blank line ends a head. Past this block line is not empty, which the front() calls below
    // rely on.
    if (line.empty()) {
        if (t.pending_status < 200) {
            // An interim 1xx head: the real one follows.
            t.pending_status = 0;
            t.pending_headers.clear();
            return length;
        }
        // From here on later header lines are ignored, and perform reports a failure as
        // body_failed instead of no_reply.
        t.response.head_received = true;
        t.response.status = t.pending_status;
        t.response.headers = std::move(t.pending_headers);
        // A moved-from container has an unspecified content; clearing makes it definitely empty.
        t.pending_headers.clear();

        // Refuses an oversized reply before its body is read. A missing or unreadable length
        // passes here, and on_body still counts the bytes that arrive. A 204 is exempt because
        // on_body discards its body.
        if (t.request.max_body && t.response.status != 204) {
            if (auto declared = t.response.header("content-length")) {
                auto value = parse_u64(trim_ows(*declared));
                if (value && *value > *t.request.max_body) {
                    t.stop = Stop::too_large;
                    return 0;
                }
            }
        }
        // The sink sees the head before any body data, and not at all when the declared length was
        // too large.
        if (t.sink && !t.sink->on_head(t.response.status, t.response.headers)) {
            t.stop = Stop::cancelled;
            return 0;
        }
        return length;
    }

    // A new status line starts a new head, so fields gathered so far are dropped.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        t.pending_status = parse_status_line(line);
        t.pending_headers.clear();
        return length;
    }
    // "X-A: one" followed by "  two" is stored as "one two".
    if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.empty()) {
        // Obsolete line folding: part of the previous value.
        auto& value = t.pending_headers.back().second;
        value.push_back(' ');
        value.append(trim_ows(line));
        return length;
    }
    auto colon = line.find(':');
    // A line without a colon, or with nothing before it, is skipped and does not fail the
    // transfer.
    if (colon == std::string_view::npos || colon == 0) return length;
    std::string name(line.substr(0, colon));
    // Names are stored in lower case. Repeated fields stay separate entries in order of arrival.
    for (auto& c : name) c = lower_ascii(c);
    t.pending_headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t length = size * count;
    t.touch();
    // A 204 has no body; whatever a server sends after it is not read.
    if (t.response.status == 204) return length;
    if (t.cancel_requested()) {
        t.stop = Stop::cancelled;
        return 0;
    }
    // Compares with the room left, so no sum can overflow, and the min keeps the subtraction from
    // wrapping. With a limit of 100 and 90 received, a chunk of 10 passes and one of 11 stops the
    // transfer before any of it is delivered.
    if (t.request.max_body && length > *t.request.max_body - std::min(t.received, *t.request.max_body)) {
        t.stop = Stop::too_large;
        return 0;
    }
    t.received += length;
    if (t.sink) {
        // With a sink, response.body stays empty; the data goes to the sink alone.
        if (!t.sink->on_data(std::string_view(data, length))) {
            t.stop = Stop::cancelled;
            return 0;
        }
    } else {
        t.response.body.append(data, length);
    }
    return length;
}

// libcurl calls this at intervals even while nothing arrives, so cancellation and the idle limit
// work against a silent peer. A non-zero return aborts the transfer.
int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t upload_now) {
    auto& t = *static_cast<Transfer*>(userp);
    // Received data touches the clock in on_header and on_body; sent data shows only as a change
    // in this count.
    if (upload_now != t.last_upload) {
        t.last_upload = upload_now;
        t.touch();
    }
    if (t.cancel_requested()) {
        t.stop = Stop::cancelled;
        return 1;
    }
    // The clock starts just before curl_easy_perform, so time spent connecting counts as silence
    // too.
    if (t.idle_timeout && Clock::now() - t.last_activity > *t.idle_timeout) {
        t.stop = Stop::idle;
        return 1;
    }
    return 0;
}

// Owns the list. libcurl keeps only the pointer given as CURLOPT_HTTPHEADER, so this object must
// outlive the transfer; copying is off because two owners would free the list twice.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so list is
        // replaced only on success and the destructor can still free it.
        auto* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

}  // namespace

// The first match wins among repeated fields. The view points into fields and is valid only while
// that entry stays unchanged.
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (equals_ignore_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view failure_name(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "none";
        case Failure::no_reply:
            return "no reply";
        case Failure::body_failed:
            return "body failed";
        case Failure::cancelled:
            return "cancelled";
        case Failure::too_large:
            return "too large";
    }
    return "unknown";
}

struct Client::Impl {
    Options options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    mutable std::mutex pool_mutex;
    mutable std::vector<CURL*> idle;

    // Handles go first: resetting a handle does not detach it from the share, and libcurl refuses
    // to clean up a share still in use.
    ~Impl() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        if (share != nullptr) curl_share_cleanup(share);
    }

    // There is one mutex per kind of shared data. The access mode is ignored, so readers exclude
    // each other as well. lock and unlock apply the same range check and therefore stay paired.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[static_cast<std::size_t>(data)].unlock();
    }

    // Takes the handle returned last, whose connections are the most likely to be still open. A
    // new handle is made outside the lock, and the result is null when that fails.
    CURL* borrow() const {
        {
            std::lock_guard guard(pool_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) const {
        {
            std::lock_guard guard(pool_mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        // Runs after the guard is gone, since closing live connections can take time that other
        // callers should not wait for.
        curl_easy_cleanup(handle);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

const Options& Client::options() const noexcept { return impl_->options; }

Result<std::shared_ptr<Client>> Client::create(Options options) {
    if (!global_init()) return fail("libcurl could not be initialised");
    // The share keeps this object's raw address as its user data, so Impl lives on the heap, where
    // moving the unique_ptr leaves the address unchanged. On the early returns below its
    // destructor frees the share.
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->share = curl_share_init();
    if (impl->share == nullptr) return fail("libcurl share could not be created");
    // Name lookups and TLS sessions are shared between all calls. Live
    // connections stay with the easy handle that made them: libcurl does not
    // support one connection cache used by concurrent threads, so finished
    // handles go back to a pool and the next call picks the latest one up.
    bool set = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
               curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
               curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
               curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
               curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!set) return fail("libcurl share could not be set up");
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Each call has its own handle and Transfer. Failures come back in the Response; a request refused
// before curl_easy_perform is reported as no_reply.
Response Client::perform(const Request& request, Sink* sink) const {
    Response response;
    const Options& options = impl_->options;

    for (const auto& header : request.headers) {
        if (!header_is_safe(header)) {
            response.failure = Failure::no_reply;
            // The name of a sensitive header is withheld from the diagnostic, and no header's
            // value is shown.
            response.diagnostic = "request refused: header " +
                                  (header.sensitive ? std::string("(sensitive)") : header.name) +
                                  " has a malformed name or value";
            return response;
        }
    }
    if (request.method != Method::Post && request.body) {
        response.failure = Failure::no_reply;
        response.diagnostic = "request refused: a body is only sent with POST";
        return response;
    }

    HeaderList headers;
    bool built = true;
    for (const auto& header : request.headers) {
        // An empty value needs libcurl's "Name;" form, else the header is dropped.
        built = built && headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // libcurl's own additions that no caller asked for.
    built = built && headers.add("Expect:");
    // A name with nothing after its colon tells libcurl to leave that header out. For a POST it
    // would otherwise add a form content type of its own.
    if (!has_header(request.headers, "content-type")) built = built && headers.add("Content-Type:");
    if (!options.user_agent && !has_header(request.headers, "user-agent")) built = built && headers.add("User-Agent:");
    if (!built) {
        response.failure = Failure::no_reply;
        response.diagnostic = "request refused: out of memory";
        return response;
    }

    CURL* handle = impl_->borrow();
    if (handle == nullptr) {
        response.failure = Failure::no_reply;
        response.diagnostic = "libcurl handle could not be created";
        return response;
    }
    // Clears the options but keeps the live connections, which is what makes pooling worthwhile.
    curl_easy_reset(handle);

    // libcurl holds plain pointers to transfer, error_text and the header list, so they must all
    // stay alive until the reset after the transfer.
    Transfer transfer(request, sink, response, options.idle_timeout);
    std::array<char, CURL_ERROR_SIZE> error_text{};
    // The request's own timeout wins over the client's. With neither, 0 is passed, which libcurl
    // takes as no limit; for the connect timeout 0 means libcurl's default instead.
    const auto timeout = request.timeout ? request.timeout : options.total_timeout;
    // A start of 500 gives "500-", from byte 500 to the end. A start of 0 still asks for a range,
    // "0-".
    const std::string range = request.range_start ? std::to_string(*request.range_start) + "-" : std::string();

    // The chain stops at the first option that fails. Redirects go back to the caller as ordinary
    // replies, NOSIGNAL keeps libcurl from using signals in a threaded program, proxy CONNECT
    // heads stay out of on_header, and on_progress runs only with NOPROGRESS at 0.
    bool configured =
        curl_easy_setopt(handle, CURLOPT_SHARE, impl_->share) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent ? options.user_agent->c_str() : nullptr) ==
            CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout ? timeout->count() : 0)) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout ? options.connect_timeout->count() : 0)) ==
            CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        (range.empty() || curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str()) == CURLE_OK);
    if (configured) {
        // POSTFIELDS is not copied, so request.body must stay unchanged during the transfer. The
        // explicit size lets the body contain NUL bytes, and an absent body is sent as an empty
        // one.
        if (request.method == Method::Post) {
            // libcurl sends a request again by itself when a reused connection
            // dies after the peer read it; a request that changes state goes
            // out exactly once, so it never rides on a pooled connection.
            configured =
                curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body ? request.body->size() : 0)) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "") == CURLE_OK;
        } else {
            configured = curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        }
    }

    // Starts as an error, so a failed set-up cannot pass for a finished transfer below.
    CURLcode code = CURLE_FAILED_INIT;
    if (configured) {
        transfer.touch();
        code = curl_easy_perform(handle);
    }

    // Drop every pointer into this frame before the handle is pooled.
    curl_easy_reset(handle);
    // Another thread may borrow the handle from here on, so nothing below may use it.
    impl_->give_back(handle);

    // Both are needed: a transfer can end well for libcurl without a final head, for instance when
    // the status line could not be parsed, and that falls through to no_reply.
    if (code == CURLE_OK && response.head_received) {
        response.body_complete = true;
        return response;
    }
    // The recorded reason comes before code, which says little about a stop by a callback.
    // Whatever part of the body had arrived stays in the response.
    switch (transfer.stop) {
        case Stop::cancelled:
            response.failure = Failure::cancelled;
            response.diagnostic = "transfer stopped by the caller";
            break;
        case Stop::too_large:
            response.failure = Failure::too_large;
            // max_body is set here, because the callbacks choose too_large only after testing it.
            response.diagnostic = "reply body larger than " + std::to_string(*request.max_body) + " bytes";
            break;
        case Stop::idle:
            response.failure = response.head_received ? Failure::body_failed : Failure::no_reply;
            response.timed_out = true;
            response.diagnostic =
                "no data for " + std::to_string(options.idle_timeout ? options.idle_timeout->count() : 0) + " ms";
            break;
        case Stop::bad_head:
            response.failure = Failure::no_reply;
            response.head_received = false;
            response.diagnostic = "reply head too large";
            break;
        case Stop::none:
            response.failure = response.head_received ? Failure::body_failed : Failure::no_reply;
            // Covers the total and the connect timeout, both of which libcurl reports with this
            // code.
            response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
            if (!configured) {
                response.diagnostic = "request could not be set up";
            } else {
                response.diagnostic = curl_easy_strerror(code);
                // error_text was zero-filled, so an empty string means libcurl had no detail to
                // add to the general text.
                if (error_text[0] != '\0') {
                    response.diagnostic += ": ";
                    response.diagnostic += error_text.data();
                }
            }
            break;
    }
    return response;
}

}  // namespace qv::http

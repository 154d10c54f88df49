#include "support/http.hpp"

#include "platform/network.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrelin::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl must be set up once before any thread uses it.
void initialise() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw HttpError(curl_easy_strerror(code));
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Whether a URL's scheme is https (schemes are case-insensitive).
bool secure(std::string_view url) {
    return url.size() >= 8 && same_name(url.substr(0, 8), "https://");
}

bool redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError status_error(long status) {
    return HttpError("The requested URL returned error: " + std::to_string(status), status);
}

// State shared with libcurl's callbacks for one transfer. The callbacks must not
// let an exception cross libcurl, so they keep it here and stop the transfer.
struct Transfer {
    CURL* curl = nullptr;
    const ResponseFn* on_response = nullptr;
    const BodyFn* on_body = nullptr;
    std::chrono::milliseconds timeout{};
    Response response;
    bool started = false;
    bool stopped = false;
    bool timed_out = false;
    bool closed = false; // the TLS closing alert of the current connection arrived
    std::exception_ptr error;
    Clock::time_point last = Clock::now();

    // The final answer is known once its body begins or the transfer ends.
    void begin() {
        started = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        if (status < 200 || status > 299) throw status_error(status);
        if (*on_response) (*on_response)(response);
    }
};

// Each response of a redirect chain arrives here; a status line starts afresh.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.last = Clock::now();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto& response = transfer.response;
    try {
        if (line.starts_with("HTTP/")) {
            response = Response{};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                long status = 0;
                for (char c : line.substr(space + 1, 3))
                    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
                response.status = status;
            }
        } else if (line.empty()) {
            // libcurl follows any 3xx carrying a Location; only the usual
            // redirects are meant to be followed, the rest are error answers.
            if (response.status >= 300 && response.status <= 399 && !redirect(response.status))
                throw status_error(response.status);
        } else if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
            response.headers.back().second += line; // obsolete line folding
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
    } catch (...) {
        transfer.error = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.last = Clock::now();
    try {
        if (!transfer.started) transfer.begin();
        if (!(*transfer.on_body)(std::string_view(data, length))) {
            transfer.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        transfer.error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// A connection has been made and the request is about to go out: the wait for
// the answer starts now.
int on_connected(void* context, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.last = Clock::now();
    transfer.closed = false;
    return CURL_PREREQFUNC_OK;
}

// Called at least once a second while the transfer waits; fails a transfer that
// has received nothing for the time-out.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    if (Clock::now() - transfer.last <= transfer.timeout) return 0;
    transfer.timed_out = true;
    return 1;
}

struct EasyDelete {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One handle per thread, kept between requests, so that a second request to
// the same server reuses the connection and its TLS session. A connection
// outlives the transfer that made it: its TLS context points here, and this
// points at the transfer in progress.
struct Connection {
    std::unique_ptr<CURL, EasyDelete> curl;
    Transfer* transfer = nullptr;
};

// Each thread's connection lasts until the process ends rather than dying
// with its thread: on Windows the TLS library's own state for a thread may
// already be gone when its thread-local objects are destroyed, and closing a
// connection then crashes. The few connections stay reachable from here.
Connection& connection() {
    thread_local Connection* const current = [] {
        static std::mutex lock;
        static auto* const connections = new std::vector<std::unique_ptr<Connection>>;
        std::lock_guard hold(lock);
        return connections->emplace_back(std::make_unique<Connection>()).get();
    }();
    return *current;
}

// Where a TLS context keeps the connection it belongs to.
int connection_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Notes the server's closing alert: libcurl takes a connection that simply
// stops for the end of a body that runs to the end of the connection.
void on_tls_event(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
        return;
    auto* owner =
        static_cast<Connection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_slot()));
    if (owner && owner->transfer) owner->transfer->closed = true;
}

CURLcode on_ssl_context(CURL*, void* context, void* data) {
    auto* ssl = static_cast<SSL_CTX*>(context);
    if (!platform::trust_context(ssl)) return CURLE_SSL_CACERT_BADFILE;
    if (connection_slot() < 0 || SSL_CTX_set_ex_data(ssl, connection_slot(), data) != 1)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_info_callback(ssl, on_tls_event);
    return CURLE_OK;
}

// True when the final answer's body came over TLS and ran to the end of the
// connection (HTTP/1 without a length or chunked coding).
bool close_delimited(CURL* curl, const Response& response) {
    long version = 0;
    curl_off_t length = -1;
    const char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    if (!scheme || !same_name(scheme, "https")) return false;
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
    if (length >= 0 || response.status == 204 || response.status == 304) return false;
    auto coding = response.header("Transfer-Encoding");
    return !coding || coding->find("chunked") == std::string::npos;
}

void check(CURLcode code) {
    if (code != CURLE_OK) throw HttpError(curl_easy_strerror(code));
}

template <typename Value> void set(CURL* curl, CURLoption option, Value value) {
    check(curl_easy_setopt(curl, option, value));
}

struct ListDelete {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderLines = std::unique_ptr<curl_slist, ListDelete>;

// The thread's connection, held by one transfer: its handle reset, or made
// afresh. A handle whose transfer failed is not used again: libcurl refuses
// some settings on it, and its connection is gone anyway.
class Lease {
  public:
    Lease(Connection& connection, Transfer& transfer) : connection_(connection) {
        if (connection_.curl)
            curl_easy_reset(connection_.curl.get());
        else
            connection_.curl.reset(curl_easy_init());
        if (!connection_.curl) throw HttpError("cannot create a transfer");
        connection_.transfer = &transfer;
        transfer.curl = connection_.curl.get();
    }
    ~Lease() {
        if (!kept_) connection_.curl.reset();
        connection_.transfer = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& connection() const { return connection_; }
    void keep() { kept_ = true; }

  private:
    Connection& connection_;
    bool kept_ = false;
};

// The header lines to send: the request's own after the identity coding.
HeaderLines header_lines(const Request& request) {
    HeaderLines list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw HttpError("out of memory");
        (void)list.release();
        list.reset(next);
    };
    add("Accept-Encoding: identity");
    for (const auto& [name, value] : request.headers)
        add(name + ": " + value);
    return list;
}

// What is asked, and where it may lead.
void set_request(CURL* handle, const Request& request, curl_slist* headers) {
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A plain-text hop would let anyone on the path replay old answers and
    // watch who asks.
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure(request.url) ? "https" : "http,https");
    set(handle, CURLOPT_HTTPGET, 1L);
    set(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set(handle, CURLOPT_MAXREDIRS, 10L);
    // A proxy tunnel's own answer is no response of the server.
    set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(handle, CURLOPT_HTTPHEADER, headers);
    set(handle, CURLOPT_NOSIGNAL, 1L);
}

// The server's certificate checked against the roots the system trusts, and
// each TLS context tied to the connection it serves.
void set_trust(CURL* handle, Connection& connection) {
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    set(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    set(handle, CURLOPT_SSL_CTX_DATA, &connection);
    check(static_cast<CURLcode>(platform::trust_transfer(handle)));
}

// The system's own proxy setting first; without one libcurl reads the proxy variables.
void set_proxy(CURL* handle, const std::optional<platform::Proxy>& proxy) {
    if (!proxy) return;
    set(handle, CURLOPT_PROXY, proxy->server.c_str());
    set(handle, CURLOPT_NOPROXY, proxy->bypass.c_str());
}

void set_limits(CURL* handle, const Request& request) {
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.deadline)
        set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));
    if (request.floor) {
        set(handle, CURLOPT_LOW_SPEED_LIMIT, request.floor->bytes);
        set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.floor->period.count()));
    }
    set(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
}

void set_callbacks(CURL* handle, Transfer& transfer, char* message) {
    set(handle, CURLOPT_ERRORBUFFER, message);
    set(handle, CURLOPT_HEADERFUNCTION, on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_WRITEFUNCTION, on_write);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_PREREQFUNCTION, on_connected);
    set(handle, CURLOPT_PREREQDATA, &transfer);
    set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
}

// What the transfer came to: the first error that a callback kept, the
// time-out, libcurl's own error, then the final answer's status (for an answer
// without a body) and a body cut short without TLS's closing alert.
void judge(CURLcode code, Transfer& transfer, const Request& request, const char* message) {
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.timed_out)
        throw HttpError("Timeout was reached: no data received for " +
                            std::to_string(request.timeout.count()) + " milliseconds",
                        transfer.response.status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
        std::string text = curl_easy_strerror(code);
        if (message[0] != '\0') text += std::string(": ") + message;
        throw HttpError(text, transfer.response.status);
    }
    if (!transfer.started) transfer.begin();
    if (!transfer.stopped && !transfer.closed && close_delimited(transfer.curl, transfer.response))
        throw HttpError("Transferred a partial file: the TLS connection ended without its "
                        "closing alert",
                        transfer.response.status);
}

} // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (!same_name(key, name)) continue;
        auto start = value.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : value.substr(start);
    }
    return std::nullopt;
}

Response get(const Request& request, const ResponseFn& on_response, const BodyFn& on_body) {
    initialise();
    Transfer transfer;
    transfer.on_response = &on_response;
    transfer.on_body = &on_body;
    transfer.timeout = request.timeout;
    Lease lease(connection(), transfer);

    const HeaderLines headers = header_lines(request);
    char message[CURL_ERROR_SIZE] = {};
    CURL* handle = transfer.curl;
    set_request(handle, request, headers.get());
    set_trust(handle, lease.connection());
    set_proxy(handle, platform::system_proxy());
    set_limits(handle, request);
    set_callbacks(handle, transfer, message);

    transfer.last = Clock::now();
    judge(curl_easy_perform(handle), transfer, request, message);
    if (!transfer.stopped) lease.keep();
    return transfer.response;
}

std::string fetch(const Request& request, std::size_t limit) {
    std::string body;
    get(request, {}, [&](std::string_view piece) {
        body.append(piece.substr(0, limit - body.size()));
        return body.size() < limit;
    });
    return body;
}

} // namespace ostrelin::http

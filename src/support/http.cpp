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
struct Connection;

struct Transfer {
    CURL* curl = nullptr;
    // Where the TLS contexts of its connection report to.
    Connection* owner = nullptr;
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
int on_connected(void* context, char*, char*, int, int);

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

// One T for each thread, lasting until the process ends rather than dying
// with its thread: on Windows the TLS library's own state for a thread may
// already be gone when its thread-local objects are destroyed, and closing a
// connection then crashes. The few of them stay reachable from here.
template <typename T> T& per_thread() {
    thread_local T* const current = [] {
        static std::mutex lock;
        static auto* const kept = new std::vector<std::unique_ptr<T>>;
        std::lock_guard hold(lock);
        return kept->emplace_back(std::make_unique<T>()).get();
    }();
    return *current;
}

Connection& connection() {
    return per_thread<Connection>();
}

// A made connection that a batch's transfer holds. A TLS context of a pooled
// connection may still point at one once its batch has ended (libcurl reads
// the server's last alert when it closes a connection), so they stay too, and
// serve the thread's next batches.
class Spare {
  public:
    Connection& take() {
        if (free_.empty()) {
            all_.push_back(std::make_unique<Connection>());
            return *all_.back();
        }
        Connection& taken = *free_.back();
        free_.pop_back();
        return taken;
    }
    void give(Connection& connection) {
        connection.transfer = nullptr;
        connection.curl.reset();
        free_.push_back(&connection);
    }

  private:
    std::vector<std::unique_ptr<Connection>> all_;
    std::vector<Connection*> free_;
};

Spare& spare() {
    return per_thread<Spare>();
}

// The thread's pool of connections, which its single requests and its
// batches share: a batch goes over the connection that brought the answer
// before it, rather than making a new one. Kept as the connections are.
struct Pool {
    Pool() : share(curl_share_init()) {
        if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }
    CURLSH* share;
};

CURLSH* shared_pool() {
    return per_thread<Pool>().share;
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

// A connection that an earlier transfer made now reports its TLS alerts to
// this one.
int on_connected(void* context, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.last = Clock::now();
    transfer.closed = false;
    const curl_tlssessioninfo* session = nullptr;
    if (transfer.owner && connection_slot() >= 0 &&
        curl_easy_getinfo(transfer.curl, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session &&
        session->backend == CURLSSLBACKEND_OPENSSL && session->internals)
        SSL_CTX_set_ex_data(SSL_get_SSL_CTX(static_cast<SSL*>(session->internals)),
                            connection_slot(), transfer.owner);
    return CURL_PREREQFUNC_OK;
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

void set_callbacks(CURL* handle, Transfer& transfer, char* message);

// Everything a GET is made with: what it asks, whom it trusts, its proxy,
// its bounds and its callbacks.
void configure(CURL* handle, const Request& request, curl_slist* headers, Connection& connection,
               Transfer& transfer, const std::optional<platform::Proxy>& proxy, char* message) {
    set_request(handle, request, headers);
    if (CURLSH* pool = shared_pool()) set(handle, CURLOPT_SHARE, pool);
    set_trust(handle, connection);
    set_proxy(handle, proxy);
    set_limits(handle, request);
    set_callbacks(handle, transfer, message);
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


// Many GETs on one multi handle, driven on the calling thread. Answers are
// handed over in the order of the parts: the part whose turn it is goes
// straight to the caller, later ones are held until their turn, within their
// expected bytes.
class Batch {
    // A part's answer held before its turn was too long for what it asked.
    struct Overflow : std::runtime_error {
        Overflow() : std::runtime_error("an answer brought more than it was asked for") {}
    };

    // One request of a part. Its handle, transfer and TLS routing live as
    // long as the batch: a connection it made may outlive it in the pool.
    struct Slot {
        explicit Slot(Connection& made) : connection(made) {}
        ~Slot() { spare().give(connection); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        std::size_t part = 0;
        Connection& connection;
        Transfer transfer;
        ResponseFn on_response;
        BodyFn on_body;
        HeaderLines headers;
        char message[CURL_ERROR_SIZE] = {};
        bool direct = false; // its turn: its callbacks go straight to the caller
        bool running = false;
        std::optional<Response> answered; // before its turn
        std::string held;                 // before its turn
        std::exception_ptr outcome;
    };

    struct MultiDelete {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

  public:
    Batch(const std::vector<Part>& parts, const PartResponseFn& on_response,
          const PartBodyFn& on_body, const Concurrency& concurrency)
        : parts_(parts), on_response_(on_response), on_body_(on_body), concurrency_(concurrency),
          by_part_(parts.size(), nullptr), reserved_(parts.size() + 1, 0) {
        for (std::size_t k = 0; k < parts.size(); ++k)
            reserved_[k + 1] = reserved_[k] + parts[k].bytes;
    }

    ~Batch() {
        for (const auto& slot : slots_)
            if (slot->running) curl_multi_remove_handle(multi_.get(), slot->connection.curl.get());
        // The pool's connections close before the slots their TLS contexts point at.
        multi_.reset();
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void run() {
        initialise();
        multi_.reset(curl_multi_init());
        if (!multi_) throw HttpError("cannot create a transfer");
        set_multi(CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        set_multi(CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(concurrency_.streams));
        set_multi(CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency_.connections));
        proxy_ = platform::system_proxy();
        while (turn_ < parts_.size() && !stopped_) {
            admit();
            int running = 0;
            check_multi(curl_multi_perform(multi_.get(), &running));
            collect();
            if (turn_ == parts_.size() || stopped_) break;
            // The parts that the finished ones made room for go out at once:
            // with nothing left running, the poll would wait its whole time.
            const std::size_t admitted = next_;
            admit();
            if (next_ != admitted) continue;
            check_multi(curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr));
        }
    }

  private:
    template <typename Value> void set_multi(CURLMoption option, Value value) {
        check_multi(curl_multi_setopt(multi_.get(), option, value));
    }
    static void check_multi(CURLMcode code) {
        if (code != CURLM_OK) throw HttpError(curl_multi_strerror(code));
    }

    // Starts the next parts while streams are free and the bytes they may
    // hold before their turn stay within the bound; the part whose turn it is
    // always starts.
    void admit() {
        while (next_ < parts_.size() && running_ < concurrency_.streams) {
            const bool turn = next_ == turn_;
            if (!turn && reserved_[next_ + 1] - reserved_[turn_ + 1] > concurrency_.held) break;
            start(next_++, turn);
        }
    }

    void start(std::size_t part, bool direct) {
        auto made = std::make_unique<Slot>(spare().take());
        Slot& slot = *made;
        slot.part = part;
        slot.direct = direct;
        slot.connection.curl.reset(curl_easy_init());
        if (!slot.connection.curl) throw HttpError("cannot create a transfer");
        CURL* handle = slot.connection.curl.get();
        const Request& request = parts_[part].request;
        slot.on_response = [this, &slot](const Response& response) {
            if (slot.direct)
                on_response_(slot.part, response);
            else
                slot.answered = response;
        };
        slot.on_body = [this, &slot](std::string_view piece) {
            if (slot.direct) {
                if (!on_body_(slot.part, piece)) stopped_ = true;
                return !stopped_;
            }
            if (slot.held.size() + piece.size() > parts_[slot.part].bytes) throw Overflow();
            // Once at its size: grown by doubling, a held answer would take
            // up to twice the bytes that the bound counts.
            if (slot.held.empty()) slot.held.reserve(parts_[slot.part].bytes);
            slot.held.append(piece);
            return true;
        };
        Transfer& transfer = slot.transfer;
        transfer.curl = handle;
        transfer.owner = &slot.connection;
        transfer.on_response = &slot.on_response;
        transfer.on_body = &slot.on_body;
        transfer.timeout = request.timeout;
        slot.connection.transfer = &transfer;
        slot.headers = header_lines(request);
        Request shared = request;
        // The floor holds for the parts together: each has its share of it.
        if (shared.floor)
            shared.floor->bytes = std::max<long>(
                1, shared.floor->bytes / static_cast<long>(std::max<std::size_t>(
                                            1, std::min(concurrency_.streams, parts_.size()))));
        configure(handle, shared, slot.headers.get(), slot.connection, transfer, proxy_,
                  slot.message);
        // Waits for the first connection to tell whether it carries streams,
        // rather than opening one connection a request; a smaller buffer than
        // one transfer's, since many are open, but not below an HTTP/2
        // frame: with 4 KiB, libcurl 7.88 left a frame's rest waiting for the
        // poll's second, and a range of 1.2 MB took 3 s on loopback.
        set(handle, CURLOPT_PIPEWAIT, 1L);
        set(handle, CURLOPT_BUFFERSIZE, 16L * 1024);
        set(handle, CURLOPT_PRIVATE, static_cast<void*>(&slot));
        transfer.last = Clock::now();
        check_multi(curl_multi_add_handle(multi_.get(), handle));
        slot.running = true;
        ++running_;
        by_part_[part] = &slot;
        slots_.push_back(std::move(made));
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* data = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
            finish(*static_cast<Slot*>(data), message->data.result);
            if (stopped_) return;
        }
    }

    void finish(Slot& slot, CURLcode code) {
        try {
            judge(code, slot.transfer, parts_[slot.part].request, slot.message);
        } catch (...) {
            slot.outcome = std::current_exception();
        }
        curl_multi_remove_handle(multi_.get(), slot.connection.curl.get());
        slot.running = false;
        slot.connection.transfer = nullptr;
        // Its answer is taken: the handle and its buffers go now, not with
        // the batch, which may have hundreds of parts.
        slot.connection.curl.reset();
        --running_;
        if (!slot.direct) {
            if (slot.outcome) {
                // Asked for again at its turn.
                slot.held = std::string();
                slot.answered.reset();
            }
            return;
        }
        if (slot.outcome) std::rethrow_exception(slot.outcome);
        if (stopped_) return;
        ++turn_;
        promote();
    }

    // Hands over what the parts now in turn hold, up to one still coming.
    void promote() {
        while (turn_ < parts_.size()) {
            Slot* slot = by_part_[turn_];
            if (!slot) return; // not started yet: it starts as the one in turn
            if (slot->running && slot->transfer.error) {
                // Failed before its turn, and not yet collected.
                curl_multi_remove_handle(multi_.get(), slot->connection.curl.get());
                slot->running = false;
                slot->connection.transfer = nullptr;
                slot->connection.curl.reset();
                --running_;
                slot->outcome = slot->transfer.error;
            }
            if (!slot->running && slot->outcome) {
                start(turn_, true);
                return;
            }
            slot->direct = true;
            if (slot->answered) {
                const Response answered = std::move(*slot->answered);
                slot->answered.reset();
                on_response_(turn_, answered);
            }
            if (!slot->held.empty()) {
                std::string held;
                held.swap(slot->held);
                if (!on_body_(turn_, held)) {
                    stopped_ = true;
                    return;
                }
            }
            if (slot->running) return;
            ++turn_;
        }
    }

    const std::vector<Part>& parts_;
    const PartResponseFn& on_response_;
    const PartBodyFn& on_body_;
    Concurrency concurrency_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::unique_ptr<CURLM, MultiDelete> multi_;
    std::vector<Slot*> by_part_;
    std::vector<std::uint64_t> reserved_; // bytes of the parts before each
    std::optional<platform::Proxy> proxy_;
    std::size_t turn_ = 0, next_ = 0, running_ = 0;
    bool stopped_ = false;
};

Timing timing(CURL* handle) {
    curl_off_t sent = 0, first = 0, total = 0, bytes = 0;
    long version = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    Timing out;
    out.first_byte = std::chrono::microseconds(std::max<curl_off_t>(0, first - sent));
    out.body = std::chrono::microseconds(std::max<curl_off_t>(0, total - first));
    out.bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(0, bytes));
    out.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
    return out;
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
    transfer.owner = &lease.connection();

    const HeaderLines headers = header_lines(request);
    char message[CURL_ERROR_SIZE] = {};
    CURL* handle = transfer.curl;
    configure(handle, request, headers.get(), lease.connection(), transfer, platform::system_proxy(),
              message);

    transfer.last = Clock::now();
    judge(curl_easy_perform(handle), transfer, request, message);
    if (!transfer.stopped) lease.keep();
    transfer.response.timing = timing(handle);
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

bool multiplexes() {
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
}

void get_all(const std::vector<Part>& parts, const PartResponseFn& on_response,
             const PartBodyFn& on_body, const Concurrency& concurrency) {
    if (parts.empty()) return;
    Batch batch(parts, on_response, on_body, concurrency);
    batch.run();
}

} // namespace ostrelin::http

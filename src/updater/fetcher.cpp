/*
 * Forwards requests to the http functions, and builds on a transport's single get both a
 * sequential run of parts and a capped read into a string.
 */
#include "updater/fetcher.hpp"

namespace ostrelin {

namespace {

class Https final : public Fetcher {
  public:
    http::Response get(const http::Request& request, const http::ResponseFn& on_response,
                       const http::BodyFn& on_body) const override {
        return http::get(request, on_response, on_body);
    }
    void get_all(const std::vector<http::Part>& parts, const http::PartResponseFn& on_response,
                 const http::PartBodyFn& on_body,
                 const http::Concurrency& concurrency) const override {
        http::get_all(parts, on_response, on_body, concurrency);
    }
};

} // namespace

void Fetcher::get_all(const std::vector<http::Part>& parts, const http::PartResponseFn& on_response,
                      const http::PartBodyFn& on_body, const http::Concurrency&) const {
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Keeps on_body's last answer, which get's response does not carry, so that a false also
        // leaves the later parts unrequested.
        bool going = true;
        get(
            parts[k].request, [&](const http::Response& response) { on_response(k, response); },
            [&](std::string_view piece) { return going = on_body(k, piece); });
        if (!going) return;
    }
}

std::string Fetcher::fetch(const http::Request& request, std::size_t limit,
                           http::Response* response) const {
    std::string body;
    http::Response answer = get(request, {}, [&](std::string_view piece) {
        // With limit 10 and 8 bytes held, a piece of 5 adds 3 and ends the reading; body never
        // passes limit, so the subtraction cannot wrap.
        body.append(piece.substr(0, limit - body.size()));
        return body.size() < limit;
    });
    // An error thrown by get leaves *response untouched.
    if (response) *response = std::move(answer);
    return body;
}

std::shared_ptr<const Fetcher> https() {
    // Made once, on the first call, even when threads race.
    static const auto shared = std::make_shared<const Https>();
    return shared;
}

} // namespace ostrelin

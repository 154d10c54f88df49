#pragma once
// The transport that preparation and download see: one GET, its final answer
// and its body streamed. The deployment's is HTTPS (support/http.hpp); a test
// may give one of its own.

#include "support/http.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ostrelin {

class Fetcher {
  public:
    virtual ~Fetcher() = default;

    // Performs request: on_response (when given) once with the final (2xx) answer, before
    // any of its body, then on_body with each piece, as http::get does, with
    // the same errors.
    virtual http::Response get(const http::Request& request, const http::ResponseFn& on_response,
                               const http::BodyFn& on_body) const = 0;

    // Performs parts as http::get_all does: their callbacks in the order of
    // the parts, with the same errors. This one runs them one after the
    // other; a transport may run several at once, within concurrency.
    virtual void get_all(const std::vector<http::Part>& parts, const http::PartResponseFn& on_response,
                         const http::PartBodyFn& on_body,
                         const http::Concurrency& concurrency) const;

    // The answer's first limit bytes (the whole body when it is shorter); the
    // answer itself into response, when given.
    std::string fetch(const http::Request& request, std::size_t limit,
                      http::Response* response = nullptr) const;
};

// The deployment's transport: libcurl over HTTPS.
std::shared_ptr<const Fetcher> https();

} // namespace ostrelin

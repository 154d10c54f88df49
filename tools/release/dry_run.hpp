#pragma once
// What a dry run of players' update tells a publisher: every request that the
// bootstrap's own update sent, counted at the transport, so that it holds
// whatever way the update takes (the whole archive, its pieces, a resumption).

#include "support/json.hpp"
#include "updater/fetcher.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrelin::publish {

// One request as the transport answered it.
struct Exchange {
    std::string url;
    bool ranged = false;     // it asked for a "Range"
    long status = 0;         // the final status; 0 when none came
    std::uint64_t bytes = 0; // body bytes received
};

// A transport that passes every request on and keeps its exchange.
class CountingFetcher : public Fetcher {
  public:
    explicit CountingFetcher(std::shared_ptr<const Fetcher> inner);
    http::Response get(const http::Request& request, const http::ResponseFn& on_response,
                       const http::BodyFn& on_body) const override;
    void get_all(const std::vector<http::Part>& parts, const http::PartResponseFn& on_response,
                 const http::PartBodyFn& on_body,
                 const http::Concurrency& concurrency) const override;
    std::vector<Exchange> exchanges() const;

  private:
    std::shared_ptr<const Fetcher> inner_;
    mutable std::mutex lock_;
    mutable std::vector<Exchange> exchanges_;
};

// The hosting mistakes that the exchanges show, one line each naming the URL
// and what to change: a missing index, archive or document, and ranges
// answered with the whole file. offered is the body that "stable.json" offered.
std::vector<std::string> hosting_warnings(const std::vector<Exchange>& exchanges,
                                          const std::string& base, const std::optional<Json>& offered);

// "fetched B bytes of the archive's A in R requests" (the archive's share of
// what came, and every request), or of "stable.json" alone when no archive
// was offered.
std::string fetched_summary(const std::vector<Exchange>& exchanges, const std::string& base,
                            const std::optional<Json>& offered);

} // namespace ostrelin::publish

#pragma once
// Single byte ranges of the archive: what is asked for, and the only answer
// that gives exactly it.

#include <cstdint>
#include <string>

namespace ostrelin {

// "bytes=first-last"; an open range ("bytes=first-") without last.
inline std::string range_request(std::uint64_t first) {
    return "bytes=" + std::to_string(first) + "-";
}
inline std::string range_request(std::uint64_t first, std::uint64_t last) {
    return range_request(first) + std::to_string(last);
}

// The "Content-Range" of a 206 answer carrying bytes first to last of a file of total bytes.
inline std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

} // namespace ostrelin

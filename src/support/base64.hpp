#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelin::base64 {

struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Strict RFC 4648 decoding: whole groups of four, "=" padding only where
// required, nothing else (no white space). Unused low bits may be non-zero.
std::string decode(std::string_view text);

std::string encode(std::string_view bytes);

} // namespace ostrelin::base64

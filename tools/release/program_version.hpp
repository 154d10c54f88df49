#pragma once
// The version that a Windows program states of itself, read from its bytes
// as they come (the bootstrap program a publisher packs, or anything else).

#include <optional>
#include <string>
#include <string_view>

namespace ostrelin::publish {

// "X.Y.Z" from a PE file's version resource (the file version of its fixed
// information: major.minor.build, the fourth part left out); nothing when the
// bytes are not a PE image, carry no version resource, or any part of the way
// to it lies outside the bytes. No I/O; any bytes are safe.
std::optional<std::string> program_version(std::string_view bytes);

} // namespace ostrelin::publish

#pragma once
// What a deployment's settings must be for players' bootstraps to reach it.
// No I/O.

#include "support/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::publish {

// Why players could not fetch anything from this download base, or nothing:
// it must be an https URL with a host that can exist (not a reserved .invalid
// or .example name) and end with "/", since file names are appended to it as
// they stand.
std::optional<std::string> base_problem(std::string_view base);

// The members of a "bootstrap-config.json" object that the bootstrap does not
// read, in their order.
std::vector<std::string> unknown_members(const Json& configuration);

} // namespace ostrelin::publish

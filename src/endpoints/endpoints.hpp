#pragma once
// The deployment's built-in service settings. PORTAL is a build setting
// (CMake cache variable OSTRELIN_PORTAL); a deployment sets it to its portal's
// HTTPS origin, without a trailing slash.

#include <string_view>

#ifndef OSTRELIN_PORTAL
#define OSTRELIN_PORTAL "https://portal.ostrelin.invalid"
#endif

namespace ostrelin {

inline constexpr std::string_view PORTAL = OSTRELIN_PORTAL;
inline constexpr std::string_view DOWNLOADS = OSTRELIN_PORTAL "/downloads/";
inline constexpr std::string_view BASE = DOWNLOADS;

} // namespace ostrelin

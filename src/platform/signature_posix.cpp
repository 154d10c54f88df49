/*
 * Returns a default-constructed Signature and never looks at the path given.
 */
#include "platform/signature.hpp"

namespace ostrelin::platform {

Signature signature(const std::filesystem::path&) {
    return {};
}

} // namespace ostrelin::platform

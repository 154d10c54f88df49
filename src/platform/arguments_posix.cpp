/*
 * Copies the arguments after the program's name; argc 0 gives none.
 */
#include "platform/process.hpp"

#include <algorithm>

namespace ostrelin::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv + std::min(argc, 1), argv + argc};
}

} // namespace ostrelin::platform

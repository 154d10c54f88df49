#pragma once
// What a bootstrap program that a publisher puts into a release is: the
// system it runs on and its version, as that program states them.

#include "release/pack.hpp"

#include <filesystem>

namespace ostrelin::publish {

// A Windows program (PE) by its version resource, read without running it; a
// Linux program (ELF) by the first line that its check mode prints, run for a
// few seconds. Throws std::runtime_error naming the file when it is neither or
// states no version X.Y.Z.
Bootstrap identify(const std::filesystem::path& file);

} // namespace ostrelin::publish

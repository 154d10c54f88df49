#pragma once
// Whether the program's output goes to an interactive terminal, so that
// progress can be redrawn in place instead of printed as plain lines.

namespace ostrelin::platform {

enum class Stream { output, error };

bool terminal(Stream stream);

} // namespace ostrelin::platform

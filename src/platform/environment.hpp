#pragma once
// This process's environment, as libraries that read it (OpenSSL's
// SSL_CERT_FILE) find it from then on.

#include <string>

namespace ostrelin::platform {

// Sets the variable (UTF-8 value) for this process and the programs it starts.
// Throws std::system_error when the system refuses.
void set_variable(const char* name, const std::string& value);

} // namespace ostrelin::platform

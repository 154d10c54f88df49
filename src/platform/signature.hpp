#pragma once
// Authenticode: whether a program carries a signature, whether it verifies,
// and which certificate made it. A new bootstrap program takes over only when
// it is signed as the running one is.

#include <filesystem>
#include <string>

namespace ostrelin::platform {

struct Signature {
    enum class State { none, valid, invalid };
    State state = State::none;
    // The signer's own (leaf) certificate, DER; empty when none could be read.
    std::string certificate;
    // Why the signature does not verify (the system's words), for the log.
    std::string problem;
};

// The Authenticode signature of the program file at path, checked by the
// system (Windows: WinVerifyTrust, no user interface, no revocation check
// and no network). A file that cannot be read is "invalid" with the reason.
// Always "none" on POSIX, which has no such signature.
Signature signature(const std::filesystem::path& program);

// Whether candidate may replace running: anything may replace an unsigned
// program; a signed one only a program whose signature verifies and was made
// with the very same certificate (the same DER bytes). When refused, why says
// so in English, for the log.
inline bool signed_alike(const Signature& running, const Signature& candidate, std::string& why) {
    if (running.state == Signature::State::none) return true;
    switch (candidate.state) {
    case Signature::State::none:
        why = "the new program is not signed, and the running one is";
        return false;
    case Signature::State::invalid:
        why = "the new program's signature does not verify: " + candidate.problem;
        return false;
    case Signature::State::valid:
        break;
    }
    if (running.certificate.empty() || candidate.certificate != running.certificate) {
        why = "the new program is signed with another certificate than the running one";
        return false;
    }
    return true;
}

} // namespace ostrelin::platform

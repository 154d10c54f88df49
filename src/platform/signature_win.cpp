#include "platform/signature.hpp"

#include "platform/win.hpp"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>

namespace ostrelin::platform {

namespace {

// The system's words for a verification's answer, with its code; Wine has
// no text for most of them, so the usual ones are named here.
std::string message(LONG code) {
    const char* known = nullptr;
    switch (static_cast<HRESULT>(code)) {
    case TRUST_E_BAD_DIGEST: known = "the file was changed after it was signed"; break;
    case CERT_E_UNTRUSTEDROOT: known = "the certificate leads to a root that is not trusted"; break;
    case CERT_E_CHAINING: known = "the certificate leads to no root"; break;
    case CERT_E_EXPIRED: known = "the certificate has expired"; break;
    case CERT_E_WRONG_USAGE: known = "the certificate is not for code signing"; break;
    case TRUST_E_EXPLICIT_DISTRUST: known = "the certificate is marked as distrusted"; break;
    case TRUST_E_NOSIGNATURE: known = "the signature cannot be read"; break;
    default: break;
    }
    std::string text = known ? known : std::system_category().message(static_cast<int>(code));
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08lX)", static_cast<unsigned long>(code));
    return text + hex;
}

// The leaf certificate of the first signer in a verification's state.
std::string signer_certificate(HANDLE state) {
    if (!state) return {};
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
    if (!data) return {};
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain ||
        !signer->pasCertChain[0].pCert)
        return {};
    const CERT_CONTEXT* leaf = signer->pasCertChain[0].pCert;
    return std::string(reinterpret_cast<const char*>(leaf->pbCertEncoded), leaf->cbCertEncoded);
}

} // namespace

Signature signature(const std::filesystem::path& program) {
    const std::wstring name = win::extended(program);
    // The file verified is the one opened here, which nobody may change
    // meanwhile (no write sharing).
    win::Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = GetLastError();
        return {Signature::State::invalid, {},
                "cannot open the program: " + std::system_category().message(static_cast<int>(code))};
    }

    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = name.c_str();
    info.hFile = file.get();
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    // No revocation check: it would go to the network (certificate
    // authorities' lists and responders, through the player's proxy) in the
    // middle of an update, and fail offline. What guards the swap is the
    // comparison with the running program's own certificate, on a program
    // that came in a release already verified by its Ed25519 signature.
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &info;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    const DWORD detail = GetLastError();

    Signature result;
    if (status == ERROR_SUCCESS) {
        result.state = Signature::State::valid;
    } else if (status == TRUST_E_NOSIGNATURE &&
               (detail == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
                detail == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
                detail == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN))) {
        result.state = Signature::State::none; // no signature at all, or no place for one
    } else {
        result.state = Signature::State::invalid;
        result.problem = message(status);
    }
    if (result.state != Signature::State::none)
        result.certificate = signer_certificate(trust.hWVTStateData);
    if (result.state == Signature::State::valid && result.certificate.empty()) {
        result.state = Signature::State::invalid;
        result.problem = "no signer's certificate in a signature that verifies";
    }

    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return result;
}

} // namespace ostrelin::platform

// The root certificates built into the Windows program (network.hpp): the PEM
// file OSTRELIN_CA_BUNDLE, a build setting, taken in whole by the assembler.
#include <cstddef>

#ifndef OSTRELIN_CA_BUNDLE
#error "OSTRELIN_CA_BUNDLE names the PEM file to build in (src/platform/CMakeLists.txt)"
#endif

asm(".section .rdata,\"dr\"\n"
    ".globl ostrelin_embedded_certificates\n"
    "ostrelin_embedded_certificates:\n"
    ".incbin \"" OSTRELIN_CA_BUNDLE "\"\n"
    "ostrelin_embedded_certificates_end:\n"
    ".byte 0\n"
    ".p2align 3\n"
    ".globl ostrelin_embedded_certificates_size\n"
    "ostrelin_embedded_certificates_size:\n"
    ".quad ostrelin_embedded_certificates_end - ostrelin_embedded_certificates\n"
    ".text\n");

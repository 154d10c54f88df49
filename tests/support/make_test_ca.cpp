// make-test-ca FOLDER: writes a fresh test authority (ca.pem) and a server
// certificate for 127.0.0.1 and localhost (server.pem, server.key) into FOLDER,
// for shell scripts that run nginx or the program against a local server.

#include "support/tls.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-test-ca FOLDER\n";
        return 2;
    }
    try {
        const auto files = ostrelin::test::make_certificates(argv[1]);
        std::cout << files.ca.string() << '\n'
                  << files.certificate.string() << '\n'
                  << files.key.string() << '\n';
    } catch (const std::exception& error) {
        std::cerr << "make-test-ca: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

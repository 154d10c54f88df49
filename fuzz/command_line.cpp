// Command-line quoting: any list of arguments, quoted by the C run-time rule
// and split again by that rule, gives the same list. Arguments are separated
// by NUL bytes in the input (a command line cannot hold one).

#include "fuzz.hpp"

#include "platform/process.hpp"
#include "support/arguments.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelin;
    const std::string_view text = fuzz::bytes(data, size);
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start <= text.size() && arguments.size() < 64;) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& argument : arguments)
        FUZZ_CHECK(test::split_command_line(platform::quote(argument)) ==
                   std::vector<std::string>{argument});
    FUZZ_CHECK(test::split_command_line(platform::command_line(arguments)) == arguments);
    return 0;
}

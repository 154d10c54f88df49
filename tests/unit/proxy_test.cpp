// Windows' proxy settings turned into libcurl's forms.

#include "platform/network.hpp"

#include <gtest/gtest.h>

namespace ostrelin::platform {
namespace {

struct Case {
    const char* proxy;
    const char* bypass;
    std::optional<Proxy> expected;
};

TEST(ProxyFromWindows, ServerAndBypassList) {
    const Case cases[] = {
        {"proxy.corp:8080", "", Proxy{"http://proxy.corp:8080", ""}},
        {"  proxy.corp:8080 ", nullptr, Proxy{"http://proxy.corp:8080", ""}},
        {"http://proxy.corp:3128", "", Proxy{"http://proxy.corp:3128", ""}},
        // Per-scheme entries: HTTPS first, then HTTP; FTP and SOCKS are not for us.
        {"http=web:80;https=secure:443;ftp=files:21", "", Proxy{"http://secure:443", ""}},
        {"HTTP=web:80 ftp=files:21", "", Proxy{"http://web:80", ""}},
        {"ftp=files:21;socks=sock:1080", "", std::nullopt},
        {"", "", std::nullopt},
        {";", "*.example.org", std::nullopt},
        // Suffix patterns, address prefixes, exact names, "*"; "<local>" and
        // inner wildcards have no libcurl form.
        {"p:1", "*.example.org;10.*;192.168.*;host.lan;<local>;a*b.org;127.0.0.1",
         Proxy{"http://p:1", "example.org,10.0.0.0/8,192.168.0.0/16,host.lan,127.0.0.1"}},
        {"p:1", "*", Proxy{"http://p:1", "*"}},
        {"p:1", "300.*; 1.2.3.4.*", Proxy{"http://p:1", ""}},
    };
    for (const auto& c : cases) {
        auto got = proxy_from_windows(c.proxy, c.bypass ? c.bypass : "");
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.proxy;
        if (!got) continue;
        EXPECT_EQ(got->server, c.expected->server) << c.proxy;
        EXPECT_EQ(got->bypass, c.expected->bypass) << c.bypass;
    }
}

} // namespace
} // namespace ostrelin::platform

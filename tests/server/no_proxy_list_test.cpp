// Which URLs NO_PROXY sends direct: every form of entry against the URLs it
// must and must not catch, the port form above all.
#include "server/no_proxy_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanto {
namespace {

TEST(NoProxyList, DecidesWhichUrlsGoDirect) {
  struct Case {
    const char* list;
    const char* url;
    bool direct;
  };
  const std::vector<Case> cases = {
      // Nothing listed: everything goes through the proxy.
      {"", "http://example.com/x", false},
      {" , ,", "http://example.com/x", false},
      // Every host.
      {"*", "https://example.com/x", true},
      {"example.org, *", "http://192.0.2.1:8080/x", true},
      // A name: itself and the names under it, never a longer name that merely ends alike.
      {"example.com", "http://example.com/x", true},
      {"example.com", "https://api.example.com:8443/x", true},
      {"example.com", "http://badexample.com/x", false},
      {"example.com", "http://example.com.evil/x", false},
      {".example.com", "http://example.com/x", true},
      {".example.com", "http://a.b.example.com/x", true},
      {"*.example.com", "http://a.example.com/x", true},
      {"EXAMPLE.com.", "http://Example.COM./x", true},
      {"other.example example.com", "http://example.com/x", true},  // blanks separate too
      // A name and a port: that port alone; a URL without one has its scheme's.
      {"example.com:8080", "http://example.com:8080/x", true},
      {"example.com:8080", "http://example.com:8081/x", false},
      {"example.com:8080", "http://example.com/x", false},
      {"example.com:80", "http://example.com/x", true},
      {"example.com:80", "https://example.com/x", false},
      {"example.com:443", "https://example.com/x", true},
      {".example.com:8443", "https://api.example.com:8443/x", true},
      {".example.com:8443", "https://api.example.com/x", false},
      // An IPv4 address, with and without a port.
      {"127.0.0.2", "http://127.0.0.2:22041/x", true},
      {"127.0.0.2:22041", "http://127.0.0.2:22041/x", true},
      {"127.0.0.2:22041", "http://127.0.0.2:22042/x", false},
      {"127.0.0.2:22041", "http://127.0.0.3:22041/x", false},
      {"127.0.0.1, 127.0.0.2:22041", "http://127.0.0.2:1/x", false},
      {"0.0.2", "http://127.0.0.2/x", false},  // addresses are never matched as names
      // An IPv6 address: bare, in brackets, and in brackets with a port.
      {"::1", "http://[::1]:8080/x", true},
      {"[::1]", "http://[::1]/x", true},
      {"[::1]:8080", "http://[::1]:8080/x", true},
      {"[::1]:8080", "http://[::1]:8081/x", false},
      {"[::1]:8080", "http://[0:0::1]:8080/x", true},  // the same address written otherwise
      {"[2001:db8::1]:443", "https://[2001:db8::1]/x", true},
      // Ranges, with and without a port.
      {"10.0.0.0/8", "http://10.20.30.40/x", true},
      {"10.0.0.0/8", "http://11.0.0.1/x", false},
      {"192.168.1.0/25", "http://192.168.1.127/x", true},
      {"192.168.1.0/25", "http://192.168.1.128/x", false},
      {"10.0.0.0/8:8080", "http://10.1.1.1:8080/x", true},
      {"10.0.0.0/8:8080", "http://10.1.1.1/x", false},
      {"fd00::/8", "http://[fd12::1]/x", true},
      {"fd00::/8", "http://[fe80::1]/x", false},
      {"10.0.0.0/8", "http://ten.example/x", false},
      // Entries that read as nothing are skipped, and the rest still hold.
      {"example.com:http", "http://example.com/x", false},
      {"example.com:0, example.com:99999", "http://example.com/x", false},
      {"[::1, example.com", "http://example.com/x", true},
      {"10.0.0.0/33, 10.0.0.0/x", "http://10.0.0.1/x", false},
  };
  for (const Case& c : cases) {
    const Result<Origin> origin = parseOrigin(c.url);
    ASSERT_TRUE(origin.ok()) << c.url << ": " << origin.error().message;
    EXPECT_EQ(NoProxyList(c.list).matches(origin.value()), c.direct) << '"' << c.list << "\" " << c.url;
  }
}

}  // namespace
}  // namespace zanto

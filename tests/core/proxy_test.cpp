#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/proxy/bypass.h"
#include "core/proxy/entry.h"
#include "core/proxy/matcher.h"
#include "core/proxy/text.h"

namespace vantric::proxy {
namespace {

TEST(ProxyText, PercentDecode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"a%20b", "a b"},
      {"100%", "100%"}, {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},   {"%00x", std::string_view("\0x", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// Expected outputs are those of bytes.decode("utf-8", "replace") on the host.
TEST(ProxyText, ReplaceInvalidUtf8) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", std::string(r)},
      {"a\x80\x80", "a" + std::string(r) + std::string(r)},
      {"\xc3(", std::string(r) + "("},
      {"\xc0\xaf", std::string(r) + std::string(r)},                  // overlong
      {"\xe0\x80\xaf", std::string(r) + r + std::string(r)},          // overlong, 3 octets
      {"\xed\xa0\x80", std::string(r) + r + std::string(r)},          // surrogate
      {"\xe2\x82", std::string(r)},                                   // truncated: one subpart
      {"\xf4\x90\x80\x80", std::string(r) + r + r + std::string(r)},  // above U+10FFFF
      {"\xf5\x80", std::string(r) + std::string(r)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(replace_invalid_utf8(in), out) << testing::PrintToString(in);
    EXPECT_EQ(is_valid_utf8(in), in == out) << testing::PrintToString(in);
  }
}

TEST(ProxyText, Base64Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

// ---- proxy entries ---------------------------------------------------------------

struct EntryCase {
  std::string_view setting;
  const char* uri;  // nullptr: no entry
  ProxyKind kind = ProxyKind::kHttp;
  Credentials credentials = {};
};

BasicAuth basic(std::string_view user_pass) {
  return BasicAuth{"Basic " + base64(user_pass)};
}

TEST(ProxyEntry, Parsing) {
  using K = ProxyKind;
  const EntryCase cases[] = {
      {"http://proxy:3128", "http://proxy:3128/"},
      {"HTTP://Proxy.Example:3128/some/path?q#f", "http://Proxy.Example:3128/"},
      {"proxy:3128", "http://proxy:3128/"},
      {"10.0.0.1:8080", "http://10.0.0.1:8080/"},
      {"[::1]:8080", "http://[::1]:8080/"},
      {"socks5://s:1080", "socks5://s:1080/", K::kSocks},
      {"socks5h://s", "socks5h://s/", K::kSocks},
      {"socks4a://s", "socks4a://s/", K::kSocks},
      {"http://proxy:", "http://proxy/"},
      {"http://proxy:0080", "http://proxy:0080/"},
      // Credentials.
      {"http://user:pass@proxy:3128", "http://proxy:3128/", K::kHttp, basic("user:pass")},
      {"user:pass@proxy:3128", "http://proxy:3128/", K::kHttp, basic("user:pass")},
      {"http://a%20b:p@h", "http://h/", K::kHttp, basic("a b:p")},
      {"http://user@h", "http://h/", K::kHttp, basic("user:")},
      {"http://@h", "http://h/", K::kHttp, basic(":")},
      {"http://u:%3a%40@h", "http://h/", K::kHttp, basic("u::@")},
      {"http://u:100%@h", "http://h/", K::kHttp, basic("u:100%")},
      {"http://%ff:p@h", "http://h/", K::kHttp, basic("\xef\xbf\xbd:p")},
      {"socks5://u:p@s", "socks5://s/", K::kSocks, RawAuth{"u", "p"}},
      {"socks5://u@s", "socks5://s/", K::kSocks, RawAuth{"u", ""}},
      {"socks5h://a%20b:%e2%82%ac%ff@s:1", "socks5h://s:1/", K::kSocks,
       RawAuth{"a b", "\xe2\x82\xac\xef\xbf\xbd"}},
      // No entry.
      {"", nullptr},
      {"ftp://proxy", nullptr},
      {"SOCKS5://s", nullptr},
      {"http://", nullptr},
      {"/path", nullptr},
      {"*", nullptr},
      {"http://pro xy", nullptr},
      {"http://proxy:99999", nullptr},
      {"proxy:3128/", nullptr},
      {"http://a@b@h", nullptr},
      {" http://proxy", nullptr},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.setting);
    std::optional<ProxyEntry> entry = parse_proxy_entry(c.setting);
    if (c.uri == nullptr) {
      EXPECT_FALSE(entry) << entry->uri;
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->uri, c.uri);
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_TRUE(entry->credentials == c.credentials);
  }
}

// ---- bypass list -----------------------------------------------------------------

struct BypassCase {
  std::string_view no;
  std::string_view host;  // as a URI carries it
  bool bypassed;
};

TEST(ProxyBypass, Rules) {
  const BypassCase cases[] = {
      // Domain without a leading full stop: the name and names below it.
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"example.com", "EXAMPLE.Com", true},
      {"EXAMPLE.com", "www.example.COM", true},
      // With a leading full stop: the same, and the dotted text itself.
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", ".example.com", true},
      {".example.com", "badexample.com", false},
      // Absolute names with a trailing full stop.
      {"example.com", "example.com.", true},
      {"example.com", "www.example.com.", true},
      {"example.com.", "example.com", true},
      {"example.com.", "www.example.com", true},
      {".", "example.com.", true},
      {".", "example.com", false},
      // The asterisk: every name, no address.
      {"*", "anything.example", true},
      {"*", "10.1.2.3", false},
      {"*", "[::1]", false},
      {"*.example.com", "www.example.com", false},
      // Addresses and networks.
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "[::1]", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"::1", "[::2]", false},
      {"fe80::/10", "[fe80::1]", true},
      {"fe80::/10", "[fec0::1]", false},
      {"[2001:db8::]/32", "[2001:DB8:1::1]", true},
      {"::/0", "[2001:db8::1]", true},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "[::ffff:10.0.0.1]", true},
      // Addresses never match domain entries, names never match addresses.
      {"10.0.0.1", "10.0.0.1.example", false},
      {"example.com", "10.0.0.1", false},
      {"0.1", "10.0.0.1", false},
      // Pieces that are not networks or addresses are domain entries.
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::/129", "[::1]", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"010.0.0.1", "10.0.0.1", false},
      {"010.0.0.1", "010.0.0.1", true},
      // Lists: trimming, empty pieces, the first match wins.
      {" a.com ,\tb.com\n", "b.com", true},
      {"a.com,,b.com,", "b.com", true},
      {"", "a.com", false},
      {"x.org, 10.0.0.0/8, ::1, .example.com", "[::1]", true},
      {"x.org, 10.0.0.0/8, ::1, .example.com", "10.9.9.9", true},
      {"x.org, 10.0.0.0/8, ::1, .example.com", "example.org", false},
  };
  for (const BypassCase& c : cases) {
    SCOPED_TRACE(std::string(c.no) + " vs " + std::string(c.host));
    EXPECT_EQ(BypassList::parse(c.no).bypasses(c.host), c.bypassed);
  }
}

// ---- environment and matcher -----------------------------------------------------

using Env = std::map<std::string, std::string>;

ProxyMatcher matcher_from(const Env& env) {
  return ProxyMatcher::from_env([&env](const char* name) -> std::optional<std::string_view> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

std::string proxy_for(const ProxyMatcher& matcher, std::string_view url) {
  std::shared_ptr<const ProxyEntry> entry = matcher.intercept(url);
  return entry ? entry->uri : "-";
}

struct EnvCase {
  Env env;
  const char* http;   // proxy for http://h/, "-" for none
  const char* https;  // proxy for https://h/
};

TEST(ProxyMatcher, Environment) {
  const EnvCase cases[] = {
      {{}, "-", "-"},
      {{{"HTTP_PROXY", "p:1"}}, "http://p:1/", "-"},
      {{{"HTTP_PROXY", "p:1"}, {"http_proxy", "q:2"}}, "http://p:1/", "-"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "q:2"}}, "-", "-"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "q:2"}, {"ALL_PROXY", "a:3"}}, "http://a:3/", "http://a:3/"},
      {{{"HTTP_PROXY", "\xff"}, {"http_proxy", "q:2"}}, "http://q:2/", "-"},
      {{{"ALL_PROXY", "socks5://s"}}, "socks5://s/", "socks5://s/"},
      {{{"HTTP_PROXY", "p:1"}, {"ALL_PROXY", "a:3"}, {"REQUEST_METHOD", ""}}, "-", "-"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "h"}}, "http://p:1/", "-"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "\xc3"}, {"no_proxy", "h"}}, "-", "-"},
      {{{"HTTP_PROXY", "p:1"}, {"Http_Proxy", "q:2"}}, "http://p:1/", "-"},
  };
  for (const EnvCase& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const ProxyMatcher matcher = matcher_from(c.env);
    EXPECT_EQ(proxy_for(matcher, "http://h/"), c.http);
    EXPECT_EQ(proxy_for(matcher, "https://h/"), c.https);
  }
}

TEST(ProxyMatcher, Intercept) {
  const ProxyMatcher m = ProxyMatcher::from_settings(
      {.all = "socks5://all", .http = "h:1", .https = "", .no = "direct.example, 10.0.0.0/8"});
  const std::pair<std::string_view, const char*> cases[] = {
      {"http://example.com/x", "http://h:1/"},
      {"https://example.com:8443/", "socks5://all/"},
      {"http://user:pw@example.com/", "http://h:1/"},
      {"http://[::1]:80/", "http://h:1/"},
      {"http://direct.example/", "-"},
      {"https://WWW.Direct.Example/", "-"},
      {"http://10.2.3.4/", "-"},
      {"http://11.2.3.4/", "http://h:1/"},
      {"ws://example.com/", "-"},
      {"example.com:80", "-"},
      {"/path", "-"},
      {"", "-"},
      {"http://exa mple.com/", "-"},
  };
  for (const auto& [url, proxy] : cases) EXPECT_EQ(proxy_for(m, url), proxy) << url;

  // The entry outlives the matcher that handed it out.
  std::shared_ptr<const ProxyEntry> kept;
  {
    const ProxyMatcher scoped = ProxyMatcher::from_settings({.http = "http://u:p@k"});
    kept = scoped.intercept("http://x/");
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->uri, "http://k/");
  EXPECT_TRUE(kept->credentials == Credentials(basic("u:p")));
}

TEST(ProxyMatcher, AllIsSharedByBothSchemes) {
  const ProxyMatcher m = ProxyMatcher::from_settings({.all = "a"});
  EXPECT_EQ(m.http(), m.https());
  EXPECT_FALSE(ProxyMatcher().intercept("http://h/"));
}

}  // namespace
}  // namespace vantric::proxy

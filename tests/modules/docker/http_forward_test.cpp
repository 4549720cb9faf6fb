// cmd:http_forward and cmd:health_check: the target policy and the allow
// list as tables, and real requests to loopback servers of the test's own.
#include "modules/docker/http_forward_commands.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "docker_frames.hpp"
#include "link/session/registration_limits.hpp"
#include "loopback_http.hpp"
#include "modules/docker/docker_module.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using docker::check_forward_target;
using docker::kForwardBodyCap;
using docker::ForwardTarget;
using docker::HostResolver;
using docker::HttpForwardAllowEntry;
using docker::pin_forward_target;
using docker::system_host_resolver;
using link::Json;
using testing::DockerFrames;
using testing::LoopbackHttpServer;
using Response = LoopbackHttpServer::Response;

// Follows the quoted host in each refusal by the allow list. The tests compare whole messages, so
// a change of wording in the policy must be made here too.
const std::string kNotAllowedTail =
    " is not allowed \u2014 add it to TLVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)";

// One string covers the parsing rules: blanks are trimmed, empty items dropped, names lower-cased
// and brackets removed from IPv6 addresses. A port is split off only when it is a number, so "c:x"
// stays whole as a host without a port.
TEST(HttpForward, AllowListFromTheVariable) {
  const auto entries = forward_allow_list(
      link::parse_forward_allowed_hosts(" a.example , ,B.example:81,[fd00::1]:8080,[fd00::2], c:x "));
  EXPECT_EQ(entries, (std::vector<HttpForwardAllowEntry>{{"a.example", std::nullopt},
                                                         {"b.example", 81},
                                                         {"fd00::1", 8080},
                                                         {"fd00::2", std::nullopt},
                                                         {"c:x", std::nullopt}}));
}

// Checks the policy on the URL text alone; nothing is resolved or connected to here.
TEST(HttpForward, TargetPolicy) {
  const std::vector<HttpForwardAllowEntry> none;
  // An entry with a port admits that port only, one without admits any. The two link-local
  // addresses are listed on purpose, to show that listing does not lift their ban.
  const std::vector<HttpForwardAllowEntry> listed = {
      {"h.example", 8443}, {"any.example", std::nullopt}, {"169.254.169.254", std::nullopt}, {"fe80::1", std::nullopt}};
  struct Case {
    std::string url;
    const std::vector<HttpForwardAllowEntry>* allow;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"http://localhost:8080/x", &none, ""},
      {"http://127.0.0.2/", &none, ""},
      {"http://[::1]:9000/", &none, ""},
      {"http://10.0.0.5/", &none, "http_forward: host \"10.0.0.5\"" + kNotAllowedTail},
      {"http://169.254.169.254/latest", &listed,
       "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://[fe80::1]/", &listed, "http_forward: link-local address fe80::1 is never an allowed target"},
      {"https://h.example:8443/", &listed, ""},
      {"https://h.example/", &listed, "http_forward: host \"h.example\"" + kNotAllowedTail},
      {"http://any.example:1/", &listed, ""},
      {"https://any.example/", &listed, ""},
      {"HTTP://ANY.EXAMPLE/Path", &listed, ""},
      {"ftp://any.example/", &listed, "http_forward: scheme \"ftp\" is not allowed (http/https only)"},
      // Whatever follows an "@" is the host; the part before it is user information.
      {"http://127.0.0.1:80@10.0.0.5/", &none, "http_forward: host \"10.0.0.5\"" + kNotAllowedTail},
  };
  for (const auto& t : cases) {
    auto checked = check_forward_target(t.url, *t.allow);
    // An allowed target counts as the empty string, so one comparison covers both outcomes and a
    // wrong refusal prints its text.
    EXPECT_EQ(checked ? std::string() : checked.error(), t.refusal) << t.url;
  }
  auto bad = check_forward_target("no scheme here", none);
  ASSERT_FALSE(bad.has_value());
  // Only the start is fixed; the rest is the parser's own reason.
  EXPECT_TRUE(bad.error().starts_with("http_forward: invalid URL \"no scheme here\": ")) << bad.error();
}

// A module with a given allow list and resolver, driven through its commands. A resolver that
// points into a local object needs that object to be declared before this one.
struct Forwarding {
  DockerFrames c;
  explicit Forwarding(std::vector<link::ForwardHostEntry> allow = {}, HostResolver resolve = system_host_resolver())
      : c(state(std::move(allow)), DockerModule::Options{{}, 1.0, std::move(resolve)}) {}
  // Static because it runs while c is still being constructed.
  static link::DockerModuleState state(std::vector<link::ForwardHostEntry> allow) {
    link::DockerModuleState s;
    s.available = true;
    s.detail = "docker socket reachable";
    s.http_forward_allowed_hosts = std::move(allow);
    return s;
  }
  Json forward(Json payload) { return c.send("cmd:http_forward", payload, 60s); }
};

// Requests go out one after another and the server records them in order, so the indices into the
// record below follow the order of the calls here.
TEST(HttpForward, MethodsBodiesStatusesAndHeaders) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
    Response res;
    res.status = r.target == "/missing" ? 404 : r.target == "/broken" ? 500 : 200;
    // Four header cases in one answer: a tab inside a value is kept, a value with non-ASCII bytes
    // is dropped, names come back in lower case, and of two headers whose names differ only in
    // case the later value wins.
    res.headers = {{"X-Kept", "a\tb"}, {"X-Dropped", "caf\xc3\xa9"}, {"X-Twice", "1"}, {"x-twice", "2"}};
    // A lone 0xff is not valid UTF-8 and cannot stand in JSON text, so it is expected back as the
    // replacement character, the bytes ef bf bd.
    res.body = r.target == "/bytes" ? std::string("ok\xff") : "echo:" + r.body;
    return res;
  });
  Forwarding f;
  // The payload has a body, yet the echo must come back empty: a GET is sent without one.
  auto get = f.forward(Json{{"url", server.url("/x")}, {"method", "GET"}, {"body", "ignored"}});
  ASSERT_TRUE(get.value("success", false)) << DockerFrames::outcome(get);
  EXPECT_EQ(get["data"]["status"], 200);
  EXPECT_EQ(get["data"]["body"], "echo:");
  EXPECT_EQ(get["data"]["headers"]["x-kept"], "a\tb");
  EXPECT_FALSE(get["data"]["headers"].contains("x-dropped"));
  EXPECT_EQ(get["data"]["headers"]["x-twice"], "2");

  // A POST without a body still has to announce a length of 0, which is checked on the recorded
  // request below.
  auto post = f.forward(Json{
      {"url", server.url("/p")}, {"method", "POST"}, {"headers", {{"X-Token", "t"}, {"Content-Type", "text/plain"}}}});
  EXPECT_EQ(post["data"]["body"], "echo:");
  auto put = f.forward(Json{{"url", server.url("/p")}, {"method", "PUT"}, {"body", "data"}});
  EXPECT_EQ(put["data"]["body"], "echo:data");
  // An error status from the target is an answer, not a failure of the command: 404 and 500 arrive
  // in data like a 200.
  EXPECT_EQ(f.forward(Json{{"url", server.url("/missing")}, {"method", "GET"}})["data"]["status"], 404);
  EXPECT_EQ(f.forward(Json{{"url", server.url("/broken")}, {"method", "DELETE"}, {"body", "x"}})["data"]["status"],
            500);
  EXPECT_EQ(f.forward(Json{{"url", server.url("/bytes")}, {"method", "GET"}})["data"]["body"], "ok\xef\xbf\xbd");
  // A method outside the usual set is passed on with its spelling unchanged.
  f.forward(Json{{"url", server.url("/custom")}, {"method", "Purge"}});

  const auto seen = server.requests();
  // Must hold before the indexing below: GET, POST, PUT, the missing page, DELETE, the bytes and
  // Purge make seven.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].headers.contains("content-length"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].headers.at("content-length"), "0");
  EXPECT_EQ(seen[1].headers.at("x-token"), "t");
  EXPECT_EQ(seen[1].headers.at("content-type"), "text/plain");
  // No content type is made up for a body when the payload names none.
  EXPECT_FALSE(seen[2].headers.contains("content-type"));
  EXPECT_EQ(seen[4].method, "DELETE");
  // DELETE drops its body as GET does.
  EXPECT_EQ(seen[4].body, "");
  EXPECT_EQ(seen[6].method, "Purge");

  struct Refused {
    Json payload;
    std::string error;
  };
  // Each of these is turned down before anything is sent, which the unchanged count of seven
  // confirms. A line break in a header value would otherwise let the payload write a header line
  // of its own.
  const Refused refused[] = {
      {Json{{"url", "ftp://x/"}, {"method", "GET"}},
       "bad payload: http_forward: scheme \"ftp\" is not allowed (http/https only)"},
      {Json{{"url", server.url("/")}, {"method", "GE T"}}, "bad payload: method: invalid HTTP method"},
      {Json{{"url", server.url("/")}, {"method", "GET"}, {"headers", {{"Bad Name", "v"}}}},
       "bad payload: header name Bad Name: invalid HTTP header name"},
      {Json{{"url", server.url("/")}, {"method", "GET"}, {"headers", {{"X-Split", "a\r\nInjected: 1"}}}},
       "bad payload: header value X-Split: failed to parse header value"},
  };
  for (const auto& t : refused) EXPECT_EQ(DockerFrames::outcome(f.forward(t.payload)), t.error) << t.payload.dump();
  EXPECT_EQ(server.requests().size(), 7u);

  // A refused connection names its cause.
  const std::string closed_url = "http://127.0.0.1:1/";
  // Relies on nothing listening on loopback port 1. The missing "bad payload" prefix separates a
  // transport failure from a refused request.
  EXPECT_TRUE(DockerFrames::outcome(f.forward(Json{{"url", closed_url}, {"method", "GET"}}))
                  .starts_with("http_forward: Couldn't connect to server"));
}

// Tests the limit from both sides and in two ways. With a Content-Length the size is known from
// the head; without one an excess shows only while the body is being read.
TEST(HttpForward, TheEightMebibyteCap) {
  const std::size_t cap = kForwardBodyCap;
  LoopbackHttpServer server([cap](const LoopbackHttpServer::Request& r) {
    Response res;
    // The two "exact" paths get cap bytes, any other path one more: 8388608 against 8388609.
    res.body = std::string(r.target == "/exact" || r.target == "/exact-unannounced" ? cap : cap + 1, 'b');
    res.announce_length = !r.target.ends_with("-unannounced");
    return res;
  });
  Forwarding f;
  const std::string too_large = "http_forward: response body exceeds the 8388608-byte cap";
  for (const char* path : {"/exact", "/exact-unannounced"}) {
    auto ok = f.forward(Json{{"url", server.url(path)}, {"method", "GET"}});
    // The outcome may contain the whole body, so a failure prints just its first 200 characters.
    ASSERT_TRUE(ok.value("success", false)) << path << " " << DockerFrames::outcome(ok).substr(0, 200);
    EXPECT_EQ(ok["data"]["body"].get<std::string>().size(), cap);
  }
  for (const char* path : {"/over", "/over-unannounced"}) {
    EXPECT_EQ(DockerFrames::outcome(f.forward(Json{{"url", server.url(path)}, {"method", "GET"}})), too_large) << path;
  }
}

// The server counts down in its own paths, which makes the number of hops readable from the URL.
// The last two requests are sent towards forbidden targets instead.
TEST(HttpForward, RedirectsAreFollowedFiveTimesAndEachTargetChecked) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
    Response res;
    if (r.target.starts_with("/r/")) {
      // Skips the three characters of "/r/".
      const int left = std::stoi(r.target.substr(3));
      if (left > 0) {
        // Even steps answer 302 and odd ones 307, so a chain mixes the two kinds.
        res.status = left % 2 == 0 ? 302 : 307;
        res.headers = {{"Location", "/r/" + std::to_string(left - 1)}};
        return res;
      }
      res.body = "arrived by " + r.method + " with [" + r.body + "]";
      return res;
    }
    // Reached by the paths outside the countdown. These targets must be refused before a
    // connection is tried.
    res.status = 301;
    res.headers = {{"Location", r.target == "/away" ? "http://10.0.0.5/x" : "http://169.254.169.254/"}};
    return res;
  });
  Forwarding f;
  // /r/5 answers 307 and the POST goes on to /r/4 with its body. There the 302 makes it a GET, and
  // it stays one down to /r/0.
  auto five = f.forward(Json{{"url", server.url("/r/5")}, {"method", "POST"}, {"body", "b"}});
  ASSERT_TRUE(five.value("success", false)) << DockerFrames::outcome(five);
  // 307 keeps the method and body, 302 turns them into a bodiless GET.
  EXPECT_EQ(five["data"]["body"], "arrived by GET with []");
  // Five redirects make six requests, from /r/5 to /r/0.
  EXPECT_EQ(server.requests().size(), 6u);

  auto six = DockerFrames::outcome(f.forward(Json{{"url", server.url("/r/6")}, {"method", "GET"}}));
  EXPECT_NE(six.find("http_forward: more than 5 redirects"), std::string::npos) << six;
  // Six more: /r/6 down to /r/1. The redirect from /r/1 would be the sixth, so /r/0 is not asked
  // for.
  EXPECT_EQ(server.requests().size(), 12u);

  auto away = DockerFrames::outcome(f.forward(Json{{"url", server.url("/away")}, {"method", "GET"}}));
  // The redirect target goes through the same policy as a first URL, and the refusal text is
  // carried inside a longer message, hence the search instead of an equality.
  EXPECT_NE(away.find("redirect refused: http_forward: host \"10.0.0.5\"" + kNotAllowedTail), std::string::npos)
      << away;
  auto link_local = DockerFrames::outcome(f.forward(Json{{"url", server.url("/meta")}, {"method", "GET"}}));
  EXPECT_NE(link_local.find("redirect refused: http_forward: link-local address 169.254.169.254"), std::string::npos)
      << link_local;
}

// Covers when a probe counts as a success, how long probing goes on, and that the path cannot
// change which host is probed.
TEST(HealthCheck, ProbesUntilASuccessOrTheDeadline) {
  int calls = 0;
  std::mutex mu;
  LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
    // The handler runs on the server's thread while the counter belongs to the test.
    std::lock_guard lock(mu);
    Response res;
    // Answers 503, 503 and then 200, so a check of /ready needs three probes. Later calls keep
    // answering 200.
    if (r.target == "/ready") res.status = ++calls < 3 ? 503 : 200;
    if (r.target == "/missing") res.status = 404;
    if (r.target == "/moved") {
      res.status = 302;
      res.headers = {{"Location", "/ready"}};
    }
    return res;
  });
  // A listener on another loopback address with the same port: a probe that
  // let the path pick the host would reach it.
  LoopbackHttpServer elsewhere([](const LoopbackHttpServer::Request&) { return Response{}; }, "127.0.0.2");
  Forwarding f;
  const auto port = server.port();
  // An `on` of 0 means the port of the main server.
  auto check = [&](const std::string& path, std::uint64_t timeout_ms, std::uint16_t on = 0) {
    return DockerFrames::outcome(f.c.send(
        "cmd:health_check", Json{{"port", on != 0 ? on : port}, {"path", path}, {"timeoutMs", timeout_ms}}, 60s));
  };
  EXPECT_EQ(check("/ready", 60000), "ok: null");
  EXPECT_EQ(calls, 3);
  // A timeout of 0 still allows one probe. It follows the redirect to /ready, which by now answers
  // 200.
  EXPECT_EQ(check("/moved", 0), "ok: null");
  // Taken before the next check, so that only the sleeps of that one are counted.
  const auto slept = f.c.clock->sleeps().size();
  // A 404 is not a success, so probing goes on to the deadline, with exactly two sleeps in the ten
  // seconds.
  EXPECT_EQ(check("/missing", 10000),
            "health check on port " + std::to_string(port) + "/missing timed out after 10000ms");
  EXPECT_EQ(f.c.clock->sleeps().size(), slept + 2);
  // The server answers 200 for paths it does not know, so a success here would mean a slash had
  // been added. The path is used as given and no probe succeeds.
  EXPECT_EQ(check("health", 10000), "health check on port " + std::to_string(port) + "health timed out after 10000ms");
  const std::string sneaky = "@127.0.0.2:" + std::to_string(elsewhere.port()) + "/x";
  EXPECT_EQ(check(sneaky, 5000, elsewhere.port()),
            "health check on port " + std::to_string(elsewhere.port()) + sneaky + " timed out after 5000ms");
  // Counts connections, not requests, so that even a connect without a request would show.
  EXPECT_EQ(elsewhere.connections(), 0u);
}

// A name table of the test's own in place of the system's resolver; counts
// the look-ups of each name.
struct Names {
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // one per look-up, the last repeats
  std::map<std::string, int> lookups;
  // The returned function holds a pointer to this object, so the object must outlive whatever
  // keeps the resolver.
  HostResolver resolver() {
    return [this](const std::string& host) -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
      std::lock_guard lock(mu);
      // Counted before the table is searched, so a name without an answer has its look-up recorded
      // too.
      const int n = lookups[host]++;
      auto it = answers.find(host);
      if (it == answers.end()) return std::unexpected(std::string("Name or service not known"));
      // With two answers, look-ups 0, 1 and 2 use entries 0, 1 and 1. Each name in the table needs
      // at least one entry, or size() - 1 would wrap around.
      const auto& list = it->second[std::min<std::size_t>(n, it->second.size() - 1)];
      std::vector<boost::asio::ip::address> out;
      for (const auto& a : list) out.push_back(boost::asio::ip::make_address(a));
      return out;
    };
  }
};

// Goes through the real parser, so the tests use entries as the variable would give them. The
// comma after the last host leaves an empty item, which the parser drops.
std::vector<link::ForwardHostEntry> listed(std::initializer_list<const char*> hosts) {
  std::string value;
  for (const char* h : hosts) value += std::string(h) + ",";
  return link::parse_forward_allowed_hosts(value);
}

// Calls the pinning step directly, without the allow list: a name gets its addresses here, and one
// link-local address among them refuses the whole name.
TEST(HttpForward, ANameIsResolvedOnceAndEveryAddressChecked) {
  Names names;
  // mixed.test and v6.test put an ordinary address first, so checking only the first would let
  // them through. The entry for localhost is a trap: if that name were looked up, its case below
  // would fail.
  names.answers = {{"meta.test", {{"169.254.169.254"}}},         {"mixed.test", {{"10.0.0.1", "169.254.0.9"}}},
                   {"v6.test", {{"2001:db8::1", "fe80::1"}}},    {"mapped.test", {{"::ffff:169.254.169.254"}}},
                   {"fine.test", {{"10.0.0.1", "2001:db8::1"}}}, {"localhost", {{"169.254.169.254"}}}};
  const auto resolve = names.resolver();
  const std::string tail = ", which is never an allowed target";
  struct Case {
    std::string host;
    std::string failure;  // empty: pinned
    // True when policy forbids the target, false when the name merely could not be resolved; the
    // two are reported differently to the caller.
    bool refused;
  };
  const Case cases[] = {
      {"meta.test", "http_forward: host \"meta.test\" resolves to link-local address 169.254.169.254" + tail, true},
      {"mixed.test", "http_forward: host \"mixed.test\" resolves to link-local address 169.254.0.9" + tail, true},
      {"v6.test", "http_forward: host \"v6.test\" resolves to link-local address fe80::1" + tail, true},
      {"mapped.test", "http_forward: host \"mapped.test\" resolves to link-local address 169.254.169.254" + tail, true},
      {"gone.test", "http_forward: could not resolve host \"gone.test\": Name or service not known", false},
      {"fine.test", "", false},
      // Neither a literal address nor localhost is looked up.
      {"localhost", "", false},
      {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    // The address list starts empty; pinning fills it.
    ForwardTarget t{"http://" + c.host + "/", "http", c.host, 80, {}};
    auto pinned = pin_forward_target(t, resolve);
    EXPECT_EQ(pinned ? std::string() : pinned.error().text, c.failure) << c.host;
    if (!pinned) {
      EXPECT_EQ(pinned.error().refused, c.refused) << c.host;
    }
  }
  // Comparing the whole map shows two things: no name was looked up twice, and localhost and the
  // literal address do not appear at all.
  EXPECT_EQ(names.lookups, (std::map<std::string, int>{{"meta.test", 1},
                                                       {"mixed.test", 1},
                                                       {"v6.test", 1},
                                                       {"mapped.test", 1},
                                                       {"gone.test", 1},
                                                       {"fine.test", 1}}));
  ForwardTarget local{"http://localhost/", "http", "localhost", 80, {}};
  ASSERT_TRUE(pin_forward_target(local, resolve));
  // localhost is given both loopback addresses without a look-up, IPv4 first.
  EXPECT_EQ(local.addresses, (std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1"),
                                                                    boost::asio::ip::make_address("::1")}));
  // A literal IPv4-mapped link-local address is the link-local address.
  const std::vector<HttpForwardAllowEntry> mapped = {{"::ffff:169.254.169.254", std::nullopt}};
  // Refused although it is on the list. The message keeps the literal as written, while the mapped
  // address found by look-up above is reported in its IPv4 form.
  auto literal = check_forward_target("http://[::ffff:169.254.169.254]/", mapped);
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(literal.error(), "http_forward: link-local address ::ffff:169.254.169.254 is never an allowed target");
}

// The connection must use the addresses that passed the check. A second look-up between check and
// connect could return a different address, and the table here is set up to do just that.
TEST(HttpForward, TheRequestGoesToTheAddressesTheNameWasCheckedFor) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
    Response res;
    if (r.target == "/to-meta") {
      res.status = 302;
      res.headers = {{"Location", "http://meta.test/latest"}};
    }
    res.body = "served " + r.target;
    return res;
  });
  const auto port = std::to_string(server.port());
  Names names;
  // svc.test is rebound to the metadata address after its first look-up.
  names.answers = {{"svc.test", {{"127.0.0.1"}, {"169.254.169.254"}}},
                   {"meta.test", {{"169.254.169.254"}}},
                   {"both.test", {{"127.0.0.1", "169.254.169.254"}}}};
  // The names are listed so that the allow list lets them pass and the resolved address alone
  // decides.
  Forwarding f(listed({"svc.test", "meta.test", "both.test", "nowhere.test"}), names.resolver());
  // The system cannot resolve svc.test: only the pinned address reaches the server.
  auto ok = f.forward(Json{{"url", "http://svc.test:" + port + "/x"}, {"method", "GET"}});
  ASSERT_TRUE(ok.value("success", false)) << DockerFrames::outcome(ok);
  EXPECT_EQ(ok["data"]["body"], "served /x");
  // The Host header keeps the name and port of the URL although the connection goes to a pinned
  // address.
  EXPECT_EQ(server.requests().at(0).headers.at("host"), "svc.test:" + port);

  const std::string never = ", which is never an allowed target";
  // The same URL again: pinning lasts for one request, so this one makes its own look-up, gets the
  // second answer and is refused.
  EXPECT_EQ(DockerFrames::outcome(f.forward(Json{{"url", "http://svc.test:" + port + "/x"}, {"method", "GET"}})),
            "bad payload: http_forward: host \"svc.test\" resolves to link-local address 169.254.169.254" + never);
  EXPECT_EQ(DockerFrames::outcome(f.forward(Json{{"url", "http://meta.test/"}, {"method", "GET"}})),
            "bad payload: http_forward: host \"meta.test\" resolves to link-local address 169.254.169.254" + never);
  // The first address is the running server itself, yet the second one is enough to refuse the
  // name.
  EXPECT_EQ(DockerFrames::outcome(f.forward(Json{{"url", "http://both.test:" + port + "/"}, {"method", "GET"}})),
            "bad payload: http_forward: host \"both.test\" resolves to link-local address 169.254.169.254" + never);
  // A failed look-up is not a bad payload, so the prefix of the refusals is missing.
  EXPECT_EQ(DockerFrames::outcome(f.forward(Json{{"url", "http://nowhere.test/"}, {"method", "GET"}})),
            "http_forward: could not resolve host \"nowhere.test\": Name or service not known");
  // A name in a redirect is resolved and checked like the one in the first URL.
  auto redirected = DockerFrames::outcome(f.forward(Json{{"url", server.url("/to-meta")}, {"method", "GET"}}));
  EXPECT_NE(redirected.find("redirect refused: http_forward: host \"meta.test\" resolves to link-local address "
                            "169.254.169.254"),
            std::string::npos)
      << redirected;
  // Only /x and /to-meta arrived; the refused requests never reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
  // One look-up for each of the two requests to svc.test, so none was made between checking and
  // connecting.
  EXPECT_EQ(names.lookups["svc.test"], 2);
}

// The stand-in LAN host of the test's network namespace (ctest runs this
// program in one, with 192.0.2.1 on its loopback): an address the forwarding
// policy treats as a LAN host, which no packet ever leaves the namespace for.
std::optional<std::string> lan_address() {
  ifaddrs* list = nullptr;
  // A failed query gives the same empty result as finding no address, and the caller skips its
  // test for both.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs may return entries without an address, so the pointer is tested before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The socket structure holds the address in network byte order, and address_v4 takes an
    // integer in host order.
    const auto address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    if (!address.is_loopback()) found = address.to_string();
  }
  ::freeifaddrs(list);
  // Holds a string of its own, so it stays valid after the list is freed.
  return found;
}

// Redirects in a health check obey the forwarding policy. Each forbidden target is paired with
// evidence that it was not contacted, and the permitted ones with evidence that they were.
TEST(HealthCheck, ARedirectIsFollowedOnlyWhereForwardingMayGo) {
  const auto lan = lan_address();
  if (!lan) GTEST_SKIP() << "no stand-in LAN address on loopback: run it through ctest (testing/ns/ns-run --net)";
  // A service of the LAN that answers every probe: following a redirect to it
  // would make the health check succeed.
  LoopbackHttpServer lan_host([](const LoopbackHttpServer::Request&) { return Response{}; }, *lan);
  LoopbackHttpServer other_port([](const LoopbackHttpServer::Request&) { return Response{}; });
  std::string to_lan = "http://" + *lan + ":" + std::to_string(lan_host.port()) + "/healthy";
  const std::string to_other = other_port.url("/healthy");
  const std::string to_named = "http://svc.test:" + std::to_string(other_port.port()) + "/healthy";
  // Answers every path with a redirect, so a check can succeed only if the redirect is followed.
  // The strings it captures by reference are declared before it.
  LoopbackHttpServer probed([&](const LoopbackHttpServer::Request& r) {
    Response res;
    res.status = 302;
    if (r.target == "/to-lan") res.headers = {{"Location", to_lan}};
    if (r.target == "/to-metadata") res.headers = {{"Location", "http://169.254.169.254/latest/meta-data/"}};
    if (r.target == "/to-meta-name") res.headers = {{"Location", "http://meta.test/"}};
    if (r.target == "/to-other-port") res.headers = {{"Location", to_other}};
    if (r.target == "/to-named") res.headers = {{"Location", to_named}};
    return res;
  });
  Names names;
  names.answers = {{"svc.test", {{"127.0.0.1"}}}, {"meta.test", {{"169.254.169.254"}}}};
  Forwarding f(listed({"svc.test", "meta.test"}), names.resolver());
  // The timeout of 0 keeps each check to a single probe, which makes the connection and look-up
  // counts below exact.
  auto check = [&](const std::string& path) {
    return DockerFrames::outcome(
        f.c.send("cmd:health_check", Json{{"port", probed.port()}, {"path", path}, {"timeoutMs", 0}}, 60s));
  };
  const auto timed_out = [&](const std::string& path) {
    return "health check on port " + std::to_string(probed.port()) + path + " timed out after 0ms";
  };
  // A refused redirect is not named in the outcome; the probe just does not succeed, and the check
  // ends as a timeout.
  for (const char* path : {"/to-lan", "/to-metadata", "/to-meta-name"}) EXPECT_EQ(check(path), timed_out(path));
  EXPECT_EQ(lan_host.connections(), 0u);
  // The name was resolved once, so the refusal came from its address and not from the allow list.
  EXPECT_EQ(names.lookups["meta.test"], 1);
  // Loopback, and a listed name through the address it was checked for.
  EXPECT_EQ(check("/to-other-port"), "ok: null");
  // svc.test gets its address from the test's table only, so success means the pinned address was
  // used for the redirect as well.
  EXPECT_EQ(check("/to-named"), "ok: null");
  EXPECT_EQ(other_port.requests().size(), 2u);
  // Listed, the LAN host is followed as forwarding would.
  Forwarding allowed(listed({lan->c_str()}));
  // The same redirect as /to-lan above, with the address now on the list: the allow list alone
  // makes the difference.
  EXPECT_EQ(DockerFrames::outcome(allowed.c.send(
                "cmd:health_check", Json{{"port", probed.port()}, {"path", "/to-lan"}, {"timeoutMs", 0}}, 60s)),
            "ok: null");
  // Still 0 after the refused check, so this one connection belongs to the allowed one.
  EXPECT_EQ(lan_host.connections(), 1u);
}

}  // namespace
}  // namespace tlvn::modules

// SPDX-License-Identifier: Apache-2.0
// The status page in a real browser (Debian's chromium, headless): under
// its own Content-Security-Policy, against a fixture and against the
// gateway polling simulated meters. Skipped where chromium is missing and
// in a cross build. Slow: chromium takes seconds to start.
//
// With DLT645_STATUS_PAGE_SCREENSHOT=FILE.png the end-to-end test also
// saves a screenshot of the page (docs/status-page.png is one).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "web/http.h"
#include "process.h"
#include "web/status_page.h"

namespace {

// Bounds that only catch a hang.
constexpr int kBrowserMs = 120000;
constexpr int kWaitMs = 60000;

std::string Chromium() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(at, end - at) + "/chromium";
    if (access(file.c_str(), X_OK) == 0) return file;
    at = end + 1;
  }
  return "";
}

#define SKIP_WITHOUT_BROWSER()                                          \
  if (std::string(DLT645_TOOL_EMULATOR) != "")                          \
    GTEST_SKIP() << "cross build: the browser test runs on the host";   \
  if (Chromium().empty())                                               \
  GTEST_SKIP() << "chromium not found in PATH (apt install chromium); " \
                  "the status page's browser test is skipped"

// The page at http://127.0.0.1:port`path` after `budget_ms` of the
// browser's virtual time: the document as its script left it
// (`screenshot`: a PNG of it instead). The browser talks to nothing but
// 127.0.0.1.
std::string Browse(int port, int budget_ms, const std::string& screenshot = "",
                   const std::string& path = "/") {
  TempDir profile;
  std::vector<std::string> argv = {
      Chromium(),
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--user-data-dir=" + profile.path(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--virtual-time-budget=" + std::to_string(budget_ms)};
  if (screenshot.empty()) {
    argv.push_back("--dump-dom");
  } else {
    argv.push_back("--screenshot=" + screenshot);
    argv.push_back("--window-size=1100,480");
    argv.push_back("--hide-scrollbars");
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const RunResult r = RunTool(argv, kBrowserMs);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The part of `dom` for the meter named `name`: its <section>.
std::string MeterPart(const std::string& dom, const std::string& name) {
  const size_t at = dom.find("data-meter=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t begin = dom.rfind("<section", at);
  return dom.substr(begin, dom.find("</section>", at) - begin);
}

// The page's warning, its element whole.
std::string Banner(const std::string& dom) {
  const size_t at = dom.find("<div id=\"banner\"");
  if (at == std::string::npos) return "";
  return dom.substr(at, dom.find("</div>", at) - at);
}

// The page's summary, its element whole.
std::string Summary(const std::string& dom) {
  const size_t at = dom.find("<div id=\"summary\"");
  if (at == std::string::npos) return "";
  return dom.substr(at, dom.find("</div>", at) - at);
}

// A gateway's /status.json: two buses, one through a DTU that dials in; an
// online meter with a failed value and a name that is markup, an offline
// meter of the 1997 edition.
const char kFixture[] = R"({"format": 1,
 "gateway": {"version": "9.8.7", "started": "2026-12-21T10:00:00.000Z",
             "now": "2026-12-21T11:00:00.000Z", "uptime_seconds": 3600.0},
 "mqtt": {"url": "mqtt://127.0.0.1:1883", "connected": false, "queued": 0,
          "dropped": 17, "spool": true, "spooled": 42, "spooled_bytes": 9000,
          "spool_unstored": 31, "spool_corrupt": 2},
 "buses": [
  {"name": "line1", "device": "/dev/ttyUSB0", "line_up": true,
   "interval_seconds": 10, "last_cycle_seconds": 1.5,
   "last_cycle_end": "2026-12-21T10:59:58.000Z", "cycles": 360,
   "overruns": 0, "dtu": null,
   "meters": [
    {"name": "<i id=\"injected\">main</i>", "address": "000000123456",
     "edition": "2007", "online": true, "since": "2026-12-21T10:00:05.000Z",
     "last_reading": "2026-12-21T10:59:58.000Z",
     "clock_offset_seconds": -1.5,
     "values": [
      {"name": "voltage-a", "di": "02010100", "unit": "V", "value": 231.4,
       "demand_time": null, "read_at": "2026-12-21T10:59:58.000Z",
       "error": null, "error_at": null},
      {"name": "current-a", "di": "02020100", "unit": "A", "value": 4.870,
       "demand_time": null, "read_at": "2026-12-21T10:50:00.000Z",
       "error": "timeout", "error_at": "2026-12-21T10:59:58.000Z"}],
     "errors": {"timeout": 3},
     "recent_errors": [{"at": "2026-12-21T10:59:58.000Z",
                        "value": "current-a", "error": "timeout",
                        "text": "timeout: no reply"}]}]},
  {"name": "far", "device": "listen://0.0.0.0:9000", "line_up": false,
   "interval_seconds": 60, "last_cycle_seconds": null,
   "last_cycle_end": null, "cycles": 0, "overruns": 0,
   "dtu": {"connected": false, "peer": null,
           "since": "2026-12-21T10:30:00.000Z", "connections": 3,
           "refused": 1},
   "meters": [
    {"name": "pump", "address": "000000000077", "edition": "1997",
     "online": false, "since": "2026-12-21T10:30:00.000Z",
     "last_reading": null, "clock_offset_seconds": null,
     "values": [
      {"name": "energy", "di": "9010", "unit": "kWh", "value": null,
       "demand_time": null, "read_at": null, "error": "timeout",
       "error_at": "2026-12-21T10:30:00.000Z"}],
     "errors": {"timeout": 1}, "recent_errors": []}]}]})";

// The page against the fixture, then against a gateway that stopped
// answering /status.json: what it shows, that markup in a name stays text,
// and that the last data stays with a warning.
TEST(StatusPageBrowser, ShowsFixtureAndKeepsItWhenGatewayStopsAnswering) {
  SKIP_WITHOUT_BROWSER();
  // Good answers while fewer than `good` were served, 503 after.
  std::atomic<int> served{0}, good{1000};
  gw::HttpServer server;
  server.Handle("/", [](const gw::HttpRequest&) { return gw::StatusPage(); });
  server.Handle("/status.json", [&](const gw::HttpRequest&) {
    gw::HttpResponse r;
    if (served++ >= good) {
      r.status = 503;
      return r;
    }
    r.content_type = "application/json";
    r.body = kFixture;
    return r;
  });
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1:0", &error)) << error;

  std::string dom = Browse(server.port(), 2000);
  EXPECT_NE(dom.find("9.8.7"), std::string::npos) << dom;
  EXPECT_NE(dom.find("NOT CONNECTED"), std::string::npos);
  // Spooled while the broker is away: a problem.
  EXPECT_NE(dom.find("<b class=\"bad\">42 (9000 bytes)</b>"), std::string::npos)
      << dom;
  // Readings the spool did not keep, and stored ones found changed: red.
  EXPECT_NE(dom.find("not stored: <b class=\"bad\">31</b>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("failed checksum: <b class=\"bad\">2</b>"),
            std::string::npos)
      << dom;
  // First, the meters down by name and the ones with values failing; the
  // bus with the meter down before the one configured before it.
  const std::string summary = Summary(dom);
  EXPECT_NE(summary.find("1 of 2 meters online; OFFLINE: pump (bus far)"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("values FAILING on 1 meter: &lt;i id=\"injected\"&gt;"
                         "main&lt;/i&gt; (bus line1): 1 of 2"),
            std::string::npos)
      << summary;
  EXPECT_LT(dom.find("id=\"summary\""), dom.find("id=\"buses\""));
  EXPECT_LT(dom.find("data-bus=\"far\""), dom.find("data-bus=\"line1\""));
  // Markup from the data is shown as text, never made into elements.
  EXPECT_EQ(dom.find("<i id=\"injected\">"), std::string::npos) << dom;
  const std::string main =
      MeterPart(dom, "&lt;i id=&quot;injected&quot;&gt;main&lt;/i&gt;");
  ASSERT_NE(main, "") << dom;
  EXPECT_NE(main.find("&lt;i id=\"injected\"&gt;main&lt;/i&gt;"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("231.4"), std::string::npos) << main;
  EXPECT_NE(main.find("4.870"), std::string::npos) << main;       // its digits
  EXPECT_NE(main.find("10 min ago"), std::string::npos) << main;  // its age
  EXPECT_NE(main.find("FAILED: timeout"), std::string::npos) << main;
  EXPECT_NE(main.find("timeout: no reply"), std::string::npos) << main;
  EXPECT_NE(main.find("-1.5 s"), std::string::npos) << main;
  const std::string pump = MeterPart(dom, "pump");
  EXPECT_NE(pump.find("class=\"meter offline\""), std::string::npos) << pump;
  EXPECT_NE(pump.find("OFFLINE"), std::string::npos) << pump;
  EXPECT_NE(pump.find("1997"), std::string::npos) << pump;
  EXPECT_NE(dom.find("LINE DOWN"), std::string::npos);
  EXPECT_NE(dom.find("NO DTU"), std::string::npos);
  EXPECT_NE(Banner(dom).find("hidden"), std::string::npos) << Banner(dom);

  // The first fetch answered, the next ones (3 s later) not.
  served = 0;
  good = 1;
  dom = Browse(server.port(), 7000);
  EXPECT_GE(served.load(), 2);
  EXPECT_NE(Banner(dom).find("gateway not answering"), std::string::npos)
      << dom;
  EXPECT_EQ(Banner(dom).find("hidden"), std::string::npos) << Banner(dom);
  EXPECT_NE(dom.find("231.4"), std::string::npos) << dom;  // kept
}

// A healthy meter of the 2007 edition, three values read well.
nlohmann::json Healthy(const std::string& name) {
  nlohmann::json values = nlohmann::json::array();
  for (const char* v : {"voltage-a", "current-a", "energy-forward"})
    values.push_back({{"name", v},
                      {"di", "02010100"},
                      {"unit", "V"},
                      {"value", 230.1},
                      {"demand_time", nullptr},
                      {"read_at", "2026-12-21T10:59:58.000Z"},
                      {"error", nullptr},
                      {"error_at", nullptr}});
  return {{"name", name},
          {"address", "000000000001"},
          {"edition", "2007"},
          {"online", true},
          {"since", "2026-12-21T10:00:05.000Z"},
          {"last_reading", "2026-12-21T10:59:58.000Z"},
          {"clock_offset_seconds", 0.5},
          {"values", values},
          {"errors", nlohmann::json::object()},
          {"recent_errors", nlohmann::json::array()}};
}

nlohmann::json Bus(const std::string& name, nlohmann::json meters) {
  return {{"name", name},
          {"device", "/dev/ttyUSB0"},
          {"line_up", true},
          {"interval_seconds", 10},
          {"last_cycle_seconds", 1.5},
          {"last_cycle_end", "2026-12-21T10:59:58.000Z"},
          {"cycles", 360},
          {"overruns", 0},
          {"dtu", nullptr},
          {"meters", std::move(meters)}};
}

nlohmann::json Document(nlohmann::json buses) {
  return {{"format", 1},
          {"gateway",
           {{"version", "9.8.7"},
            {"config", "/etc/dlt645/dlt645-gateway.toml"},
            {"started", "2026-12-21T10:00:00.000Z"},
            {"now", "2026-12-21T11:00:00.000Z"},
            {"uptime_seconds", 3600.0}}},
          {"mqtt",
           {{"url", "mqtt://127.0.0.1:1883"},
            {"connected", true},
            {"queued", 3},
            {"dropped", 0},
            {"spool", true},
            {"spooled", 3},
            {"spooled_bytes", 600},
            {"spool_unstored", 0},
            {"spool_corrupt", 0}}},
          {"buses", std::move(buses)}};
}

// Serves `document` as /status.json and the page at /, the page allowed
// in a frame of its own origin (else its own policy) and, at /probe, a
// page that frames it at a phone's size and writes what it measured in
// it into its own document, for --dump-dom.
class FixtureServer {
 public:
  explicit FixtureServer(std::string document)
      : document_(std::move(document)) {
    server_.Handle("/", [](const gw::HttpRequest&) {
      gw::HttpResponse r = gw::StatusPage();
      for (auto& [name, value] : r.headers)
        if (name == "Content-Security-Policy")
          value.replace(value.find("frame-ancestors 'none'"),
                        std::string("frame-ancestors 'none'").size(),
                        "frame-ancestors 'self'");
      return r;
    });
    server_.Handle("/status.json", [this](const gw::HttpRequest&) {
      gw::HttpResponse r;
      r.content_type = "application/json";
      r.body = document_;
      return r;
    });
    server_.Handle("/probe", [](const gw::HttpRequest&) {
      gw::HttpResponse r;
      r.content_type = "text/html; charset=utf-8";
      r.body = kProbe;
      return r;
    });
    std::string error;
    EXPECT_TRUE(server_.Start("127.0.0.1:0", &error)) << error;
  }
  int port() const { return server_.port(); }

 private:
  // The measures of the meter named "pump-7" inside the page framed at
  // 390x844 CSS pixels, one KEY=VALUE a line.
  static constexpr char kProbe[] = R"(<!doctype html>
<html><body style="margin:0">
<iframe id="f" src="/" width="390" height="844" style="border:0;display:block"></iframe>
<pre id="probe">not measured</pre>
<script>
const f = document.getElementById("f");
function probe() {
  const d = f.contentDocument;
  const h = d && d.querySelector('section[data-meter="pump-7"] h3');
  if (!h) { document.getElementById("probe").textContent = "waiting " + (d ? d.URL + " " + d.querySelectorAll("section").length : "no document") + " " + Date.now(); setTimeout(probe, 100); return; }
  const r = h.getBoundingClientRect();
  const summary = d.getElementById("summary");
  const spooled = [...d.querySelectorAll("#gateway span")]
      .find((s) => s.textContent.startsWith("spooled"));
  document.getElementById("probe").textContent = [
    "viewport=" + f.contentWindow.innerWidth + "x" + f.contentWindow.innerHeight,
    "top=" + Math.floor(r.top), "bottom=" + Math.ceil(r.bottom),
    "summary=" + (summary ? summary.textContent : "none"),
    "spooled=" + (spooled ? "[" + spooled.querySelector("b").className + "]" : "none"),
  ].join("\n") + "\n";
}
probe();
</script></body></html>)";

  const std::string document_;
  gw::HttpServer server_;
};

// The value of KEY in the probe's output; "" where it is missing.
std::string Probed(const std::string& dom, const std::string& key) {
  const size_t at = dom.find("\n" + key + "=");
  const size_t first = dom.find(">" + key + "=");
  const size_t begin = first != std::string::npos ? first : at;
  if (begin == std::string::npos) return "";
  const size_t value = begin + key.size() + 2;
  return dom.substr(value, dom.find('\n', value) - value);
}

// A technician's phone (390x844 CSS pixels) on a site of 41 meters, one
// of them offline, configured on the second bus after eight healthy
// meters: its name is on the first screen, in the summary and as its
// meter's heading, without scrolling.
TEST(StatusPageBrowser, OfflineMeterOnThePhonesFirstScreen) {
  SKIP_WITHOUT_BROWSER();
  nlohmann::json a = nlohmann::json::array(), b = nlohmann::json::array();
  for (int i = 1; i <= 30; ++i)
    a.push_back(Healthy("meter-" + std::to_string(i)));
  for (int i = 1; i <= 10; ++i) {
    b.push_back(Healthy("b-" + std::to_string(i)));
    if (i != 8) continue;
    nlohmann::json& m = b.emplace_back(Healthy("pump-7"));
    m["online"] = false;
    for (auto& v : m["values"]) {
      v["error"] = "timeout";
      v["error_at"] = "2026-12-21T10:59:58.000Z";
    }
  }
  FixtureServer server(Document({Bus("a", a), Bus("b", b)}).dump());
  const std::string dom = Browse(server.port(), 3000, "", "/probe");
  ASSERT_EQ(Probed(dom, "viewport"), "390x844") << dom;
  auto number = [&](const char* key) {
    const std::string v = Probed(dom, key);
    return v.empty() ? -1 : std::stoi(v);
  };
  const int top = number("top"), bottom = number("bottom");
  EXPECT_GE(top, 0) << dom;
  EXPECT_GT(bottom, top) << dom;
  EXPECT_LE(bottom, 844) << dom;
  EXPECT_NE(Probed(dom, "summary")
                .find("40 of 41 meters online; OFFLINE: "
                      "pump-7 (bus b)"),
            std::string::npos)
      << dom;
  // Spooled while connected and nothing dropped: on their way, no alarm.
  EXPECT_EQ(Probed(dom, "spooled"), "[]") << dom;
}

// Every bus commented out: the page says which file to edit and how the
// gateway takes it.
TEST(StatusPageBrowser, NoBusSaysWhatToEdit) {
  SKIP_WITHOUT_BROWSER();
  FixtureServer server(Document(nlohmann::json::array()).dump());
  const std::string dom = Browse(server.port(), 2000);
  EXPECT_NE(Summary(dom).find("No bus is configured: edit "
                              "/etc/dlt645/dlt645-gateway.toml (see "
                              "dlt645-gateway.toml(5)) and reload"),
            std::string::npos)
      << dom;
}

// Asks /status.json until `done` holds for its body; false after kWaitMs.
bool StatusUntil(int port,
                 const std::function<bool(const std::string&)>& done) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    const std::string reply = gwtest::Request(
        port, "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const size_t body = reply.find("\r\n\r\n");
    if (body != std::string::npos && done(reply.substr(body + 4))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// End to end: the gateway polling two simulated meters; the page shows
// both and a value read from the simulator, then marks the meter that was
// silenced offline.
TEST(StatusPageBrowser, GatewayWithSimulatedMeters) {
  SKIP_WITHOUT_BROWSER();
  gwtest::Site site(2, gwtest::LineKind::tcp);
  const int port = site.metrics_port();
  GatewayProcess& gateway =
      site.Start(site.Config(gwtest::DefaultValues(),
                             "interval = \"200ms\"\ntimeout_ms = 200\n")
                     .Metrics(port));
  ASSERT_TRUE(StatusUntil(port, [](const std::string& s) {
    return s.find("\"online\":true") != std::string::npos &&
           s.find("\"online\":true") != s.rfind("\"online\":true");
  })) << gateway.err();

  std::string dom = Browse(port, 1000);
  const std::string m1 = MeterPart(dom, "m1"), m2 = MeterPart(dom, "m2");
  ASSERT_NE(m1, "") << dom;
  ASSERT_NE(m2, "") << dom;
  EXPECT_NE(m1.find("000000000001"), std::string::npos) << m1;
  EXPECT_NE(m1.find("221.5"), std::string::npos) << m1;  // the simulator's
  EXPECT_NE(m2.find("222.5"), std::string::npos) << m2;
  EXPECT_NE(m2.find("online"), std::string::npos) << m2;
  EXPECT_EQ(m2.find("OFFLINE"), std::string::npos) << m2;

  site.meters().Silence(2, true);
  ASSERT_TRUE(StatusUntil(port, [](const std::string& s) {
    return s.find("\"online\":false") != std::string::npos;
  })) << gateway.err();
  dom = Browse(port, 1000);
  const std::string off = MeterPart(dom, "m2");
  EXPECT_NE(off.find("class=\"meter offline\""), std::string::npos) << dom;
  EXPECT_NE(off.find("OFFLINE"), std::string::npos) << off;
  EXPECT_NE(off.find("222.5"), std::string::npos) << off;  // the last good
  EXPECT_EQ(MeterPart(dom, "m1").find("OFFLINE"), std::string::npos);

  if (const char* shot = getenv("DLT645_STATUS_PAGE_SCREENSHOT"))
    Browse(port, 1000, shot);
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
}

}  // namespace

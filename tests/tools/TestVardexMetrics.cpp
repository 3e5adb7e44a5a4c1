// vardex-check's metrics as Prometheus meets them: --serve scraped by a real Prometheus server
// started here, the --prometheus file read while it is rewritten, and the days left of
// certificates made for the test.
#include "support/Certificates.h"
#include "support/HttpsServer.h"
#include "tools/ToolTestSupport.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <optional>
#include <regex>
#include <set>

using namespace tooltest;

namespace {

const std::string Program = VARDEX_CHECK_PATH;

// Set before main, while the program has one thread.
const bool GPrivateNetwork = EnterPrivateNetwork();

std::string WebBlock(
    const std::string& AName, const std::string& AURL, int AInterval, const std::string& AExtra = "")
{
    return "Name=" + AName + "\nType=WebMonitor\nInterval=" + std::to_string(AInterval) + "\nURL=" + AURL
        + "\n" + AExtra + "\n";
}

// The port a --serve child says it serves on; 0 when it says nothing within 5 s.
int ServedPort(TChildProcess& AChild)
{
    const std::regex Said("serving metrics at http://127\\.0\\.0\\.1:([0-9]+)/metrics\n");
    for (int I = 0; I < 250; ++I) {
        std::smatch Match;
        if (std::regex_search(AChild.Err(), Match, Said))
            return std::stoi(Match[1]);
        if (!AChild.StillRunningAfter(20))
            return 0;
    }
    return 0;
}

// The TCP port that process APid listens on, found through its socket descriptors and the
// kernel's table of sockets; 0 when there is none. For a server started on port 0 that does
// not say which port it got.
int ListeningPort(pid_t APid)
{
    std::set<std::string> Inodes;
    const std::string Fds = "/proc/" + std::to_string(APid) + "/fd";
    if (DIR* Dir = opendir(Fds.c_str())) {
        while (dirent* Entry = readdir(Dir)) {
            char Target[64] = {};
            if (readlink((Fds + "/" + Entry->d_name).c_str(), Target, sizeof Target - 1) > 0
                && std::string(Target).rfind("socket:[", 0) == 0)
                Inodes.insert(std::string(Target + 8, std::strlen(Target) - 9));
        }
        closedir(Dir);
    }
    std::istringstream Table(ReadWholeFile("/proc/" + std::to_string(APid) + "/net/tcp"));
    std::string Line;
    std::getline(Table, Line);
    while (std::getline(Table, Line)) {
        std::istringstream Fields(Line);
        std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout, Inode;
        Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout
            >> Inode;
        if (State == "0A" && Inodes.count(Inode) != 0)
            return std::stoi(Local.substr(Local.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// The value of the one sample that APromQL gives, as Prometheus's query API returns it;
// empty while there is none.
std::string QueryValue(int APort, const std::string& APromQL)
{
    httplib::Client Client("127.0.0.1", APort);
    Client.set_connection_timeout(1);
    Client.set_read_timeout(2);
    const auto Answer
        = Client.Get("/api/v1/query", httplib::Params { { "query", APromQL } }, httplib::Headers {});
    if (!Answer || Answer->status != 200)
        return {};
    const std::regex Value("\"value\":\\[[0-9.]+,\"([^\"]*)\"\\]");
    std::smatch Match;
    if (!std::regex_search(Answer->body, Match, Value)
        || Match.suffix().str().find("\"value\"") != std::string::npos)
        return {};
    return Match[1];
}

// A connection to APort on loopback, made without waiting (a full backlog holds no test up).
TFd Connect(int APort)
{
    TFd Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in Address = nettest::Loopback(APort);
    (void)connect(Fd.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    return Fd;
}

// GET APath from the server, with one second for all of it; the status and body, or a failure.
std::optional<std::pair<int, std::string>> Fetch(int APort, const std::string& APath)
{
    httplib::Client Client("127.0.0.1", APort);
    Client.set_connection_timeout(std::chrono::milliseconds(1000));
    Client.set_read_timeout(std::chrono::milliseconds(1000));
    const auto Start = std::chrono::steady_clock::now();
    const auto Answer = Client.Get(APath);
    if (!Answer || nettest::MillisecondsSince(Start) > 1000)
        return std::nullopt;
    return std::make_pair(Answer->status, Answer->body);
}

// A --serve child on a free port of its own, with the port it said.
struct TServed {
    TServed(TTempFolder& AFolder, std::vector<std::string> AArgs = {})
        : Child(
            Program,
            [&] {
                AArgs.insert(AArgs.begin(), { "--serve", "127.0.0.1:0" });
                return AArgs;
            }(),
            AFolder.Path())
        , Port(ServedPort(Child))
    {
    }
    TChildProcess Child;
    int Port;
};

bool HavePrometheus()
{
    return std::system("command -v prometheus >/dev/null 2>&1") == 0;
}

// The arguments of a Prometheus that keeps its data in AFolder and scrapes the vardex-check
// servers on APorts every second.
std::vector<std::string> PrometheusArgs(TTempFolder& AFolder, const std::vector<int>& APorts)
{
    std::string Targets;
    for (const int Port : APorts)
        Targets += (Targets.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(Port) + "'";
    AFolder.Write("prometheus.yml",
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: vardex\n    static_configs:\n      - targets: ["
            + Targets + "]\n");
    return { "--config.file=" + AFolder.Path("prometheus.yml"), "--storage.tsdb.path=" + AFolder.Path("data"),
        "--web.listen-address=127.0.0.1:0", "--log.level=warn" };
}

// The port of Prometheus's query API once it listens; 0 when it does not within 5 s.
int QueryPortOf(TChildProcess& APrometheus)
{
    int Port = 0;
    for (int I = 0; I < 100 && Port == 0; ++I)
        if (APrometheus.StillRunningAfter(50))
            Port = ListeningPort(APrometheus.Pid());
    return Port;
}

} // namespace

// A real Prometheus, scraping every second, sees the OK monitor up and the failing one down,
// labelled as the list names them, the password masked; SIGTERM ends both cleanly.
TEST(VardexMetrics, PrometheusScrapesServe)
{
    if (!HavePrometheus())
        GTEST_SKIP() << "prometheus (Debian package prometheus) is not installed";
    TTempFolder Folder;
    THttpTestServer Site(200);
    const std::string Down = "http://user:secret@127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/";
    Folder.Write("default.cfg", WebBlock("Shop", Site.Url(), 1) + WebBlock("Down", Down, 1));
    TChildProcess Check(Program, { "--serve", "127.0.0.1:0" }, Folder.Path());
    const int ServePort = ServedPort(Check);
    ASSERT_NE(ServePort, 0) << Check.Err();

    TChildProcess Prometheus("/usr/bin/prometheus", PrometheusArgs(Folder, { ServePort }), Folder.Path());
    const int QueryPort = QueryPortOf(Prometheus);
    ASSERT_NE(QueryPort, 0) << Prometheus.Err();

    const std::string Masked = "http://user:***@127.0.0.1:" + Down.substr(Down.rfind(':') + 1);
    const std::string UpQuery
        = "vardex_up{job=\"vardex\",monitor=\"Shop\",kind=\"WebMonitor\",target=\"" + Site.Url() + "\"}";
    const std::string DownQuery = "vardex_up{monitor=\"Down\",kind=\"WebMonitor\",target=\"" + Masked + "\"}";
    std::string UpValue, DownValue;
    for (int I = 0; I < 150 && (UpValue.empty() || DownValue.empty()); ++I) {
        Prometheus.StillRunningAfter(100);
        UpValue = QueryValue(QueryPort, UpQuery);
        DownValue = QueryValue(QueryPort, DownQuery);
    }
    EXPECT_EQ(UpValue, "1") << Prometheus.Err();
    EXPECT_EQ(DownValue, "0") << Prometheus.Err();
    // The scrape itself went well, in the format Prometheus asked for.
    EXPECT_EQ(QueryValue(QueryPort, "up{job=\"vardex\"}"), "1");
    EXPECT_NE(QueryValue(QueryPort, "vardex_checks_total{monitor=\"Shop\"}"), "");
    EXPECT_NE(QueryValue(QueryPort, "vardex_check_errors_total{monitor=\"Down\"} > 0"), "");

    Check.Signal(SIGTERM);
    EXPECT_EQ(Check.Finish(5000), 0) << Check.Err();
    Prometheus.Signal(SIGTERM);
    EXPECT_EQ(Prometheus.Finish(20000), 0) << Prometheus.Err();
}

// A plain ping and http watch loads no TLS library; a second server on the same port is refused.
TEST(VardexMetrics, ServeStartsLeanAndOwnsItsPort)
{
    TTempFolder Folder;
    THttpTestServer Site(200);
    Folder.Write("default.cfg",
        "Name=Self\nType=PingMonitor\nInterval=1\nIP=127.0.0.1\n\n" + WebBlock("Shop", Site.Url(), 1));
    TServed Served(Folder);
    ASSERT_NE(Served.Port, 0) << Served.Child.Err();
    // The site answers before the verdict is applied and published: asked until it shows.
    auto Metrics = Fetch(Served.Port, "/metrics");
    for (int I = 0;
         I < 100 && Metrics && Metrics->second.find("vardex_up{monitor=\"Shop\"") == std::string::npos; ++I) {
        Served.Child.StillRunningAfter(50);
        Metrics = Fetch(Served.Port, "/metrics");
    }
    ASSERT_TRUE(Metrics);
    EXPECT_NE(Metrics->second.find("vardex_up{monitor=\"Shop\""), std::string::npos);
    const std::string Maps = ReadWholeFile("/proc/" + std::to_string(Served.Child.Pid()) + "/maps");
    ASSERT_NE(Maps.find("libc.so"), std::string::npos);
    EXPECT_EQ(Maps.find("libssl"), std::string::npos);
    EXPECT_EQ(Maps.find("libcrypto"), std::string::npos);

    const std::string Port = std::to_string(Served.Port);
    const TRun Second = RunToEnd(Program, { "--serve", "127.0.0.1:" + Port }, Folder.Path());
    EXPECT_EQ(Second.Status, 2);
    EXPECT_EQ(Second.Err,
        "vardex-check: cannot listen on 127.0.0.1:" + Port + ": the port is in use by another program\n");
    Served.Child.Signal(SIGTERM);
    EXPECT_EQ(Served.Child.Finish(5000), 0);
}

// The value of the series of AMetric for monitor AName in a scrape; empty when it is absent.
std::string SeriesValue(const std::string& AScrape, const std::string& AMetric, const std::string& AName)
{
    const std::regex Series("\n" + AMetric + "\\{monitor=\"" + AName + "\"[^}]*\\} ([^\n]+)");
    std::smatch Match;
    return std::regex_search(AScrape, Match, Series) ? Match[1].str() : std::string();
}

// A scrape once every listed monitor has finished AChecks checks, or the last one tried.
std::string ScrapeAfterChecks(TServed& AServed, const std::vector<std::string>& ANames, int AChecks)
{
    std::string Scrape;
    for (int I = 0; I < 100; ++I) {
        if (const auto Got = Fetch(AServed.Port, "/metrics"))
            Scrape = Got->second;
        bool All = true;
        for (const std::string& Name : ANames) {
            const std::string Checks = SeriesValue(Scrape, "vardex_checks_total", Name);
            All = All && !Checks.empty() && std::stoi(Checks) >= AChecks;
        }
        if (All)
            break;
        AServed.Child.StillRunningAfter(100);
    }
    return Scrape;
}

// A --serve --history process ended and started again takes up where its history left off:
// the last success of a monitor down now, and the start of an outage that outlived the
// restart. --report --history-dir reads what it wrote.
TEST(VardexMetrics, ServeTakesUpItsHistoryAfterARestart)
{
    TTempFolder Folder;
    auto Site = std::make_unique<THttpTestServer>(200);
    Folder.Write("default.cfg",
        WebBlock("Shop", Site->Url(), 1) + "Name=Dead\nType=TcpMonitor\nInterval=1\nHost=127.0.0.1\nPort="
            + std::to_string(nettest::ClosedPort()) + "\n");
    const std::vector<std::string> Args = { "--history", "--history-dir", Folder.Path("state") };
    std::string LastSuccess;
    {
        TServed First(Folder, Args);
        ASSERT_NE(First.Port, 0) << First.Child.Err();
        const std::string Scrape = ScrapeAfterChecks(First, { "Shop", "Dead" }, 2);
        LastSuccess = SeriesValue(Scrape, "vardex_last_success_timestamp_seconds", "Shop");
        ASSERT_NE(LastSuccess, "") << Scrape;
        ASSERT_NE(LastSuccess, "0");
        First.Child.Signal(SIGTERM);
        ASSERT_EQ(First.Child.Finish(5000), 0);
    }
    Site.reset();
    const auto Restart = std::chrono::steady_clock::now();
    const double RestartUnix
        = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    TServed Second(Folder, Args);
    ASSERT_NE(Second.Port, 0) << Second.Child.Err();
    const std::string Scrape = ScrapeAfterChecks(Second, { "Shop", "Dead" }, 1);
    EXPECT_EQ(SeriesValue(Scrape, "vardex_up", "Shop"), "0") << Scrape;
    // The last success of the first run, as its history kept it: no earlier than the one
    // scraped then (a check may still have ended between that scrape and the SIGTERM), and
    // before this run began, in which the site is gone.
    const std::string Kept = SeriesValue(Scrape, "vardex_last_success_timestamp_seconds", "Shop");
    ASSERT_NE(Kept, "") << Scrape;
    EXPECT_GE(std::stod(Kept), std::stod(LastSuccess) - 0.5) << Scrape;
    EXPECT_LT(std::stod(Kept), RestartUnix) << Scrape;
    // Dead has been down since the first run's first check, at least two checks before it
    // ended: longer than this run has been up.
    const auto Page = Fetch(Second.Port, "/");
    ASSERT_TRUE(Page);
    std::smatch For;
    ASSERT_TRUE(
        std::regex_search(Page->second, For, std::regex("<b>Dead</b>.*?data-label=\"For\">([0-9]+) s<")))
        << Page->second;
    EXPECT_GT(std::stoll(For[1]) * 1000, nettest::MillisecondsSince(Restart) + 500) << Page->second;
    Second.Child.Signal(SIGTERM);
    EXPECT_EQ(Second.Child.Finish(5000), 0);

    const TRun Report = RunToEnd(
        Program, { "--report", "--history-dir", Folder.Path("state"), "default.cfg" }, Folder.Path());
    EXPECT_EQ(Report.Status, 0) << Report.Err;
    const std::vector<std::string> Lines = tooltest::Lines(Report.Out);
    ASSERT_EQ(Lines.size(), 2u) << Report.Out;
    EXPECT_EQ(Lines[0].substr(0, 5), "Dead\t");
    EXPECT_EQ(Lines[1].substr(0, 5), "Shop\t");
}

// SIGHUP reads the list again: an unchanged monitor keeps its counters, a new one starts, a
// removed one's series go. A list that holds a problem keeps the running one and says so on
// stderr and in the reload gauge.
TEST(VardexMetrics, SighupReloadsTheList)
{
    TTempFolder Folder;
    THttpTestServer Site(200);
    const std::string Closed = std::to_string(nettest::ClosedPort());
    const auto Tcp = [&](const std::string& AName) {
        return "Name=" + AName + "\nType=TcpMonitor\nInterval=1\nHost=127.0.0.1\nPort=" + Closed + "\n\n";
    };
    Folder.Write("default.cfg", WebBlock("Shop", Site.Url(), 1) + Tcp("Gone"));
    TServed Served(Folder);
    ASSERT_NE(Served.Port, 0) << Served.Child.Err();
    std::string Scrape = ScrapeAfterChecks(Served, { "Shop", "Gone" }, 3);
    const int Before = std::stoi(SeriesValue(Scrape, "vardex_checks_total", "Shop"));
    ASSERT_GE(Before, 3) << Scrape;

    Folder.Write("default.cfg", WebBlock("Shop", Site.Url(), 1) + Tcp("New"));
    Served.Child.Signal(SIGHUP);
    Scrape = ScrapeAfterChecks(Served, { "New" }, 1);
    EXPECT_GE(std::stoi(SeriesValue(Scrape, "vardex_checks_total", "Shop")), Before) << Scrape;
    EXPECT_EQ(SeriesValue(Scrape, "vardex_up", "Gone"), "") << Scrape;
    EXPECT_NE(Scrape.find("\nvardex_config_last_reload_successful 1\n"), std::string::npos) << Scrape;
    EXPECT_NE(Served.Child.Err().find("reloaded default.cfg: 1 kept, 1 new, 1 removed\n"), std::string::npos)
        << Served.Child.Err();

    const std::vector<std::pair<std::string, std::string>> Broken = {
        { "Type=Bogus\n", "1 block of default.cfg was not understood" },
        { "Name=Wide\nType=TcpMonitor\nPort=99999\n", "default.cfg: Wide: " },
    };
    for (const auto& [Block, Said] : Broken) {
        Folder.Write("default.cfg", WebBlock("Shop", Site.Url(), 1) + Tcp("Kept") + Block);
        Served.Child.Signal(SIGHUP);
        for (int I = 0; I < 50 && Served.Child.Err().find(Said) == std::string::npos; ++I)
            Served.Child.StillRunningAfter(100);
        EXPECT_NE(
            Served.Child.Err().find("reload refused, the running list stays: " + Said), std::string::npos)
            << Served.Child.Err();
        const auto After = Fetch(Served.Port, "/metrics");
        ASSERT_TRUE(After);
        EXPECT_NE(After->second.find("\nvardex_config_last_reload_successful 0\n"), std::string::npos);
        EXPECT_NE(SeriesValue(After->second, "vardex_up", "New"), "") << After->second;
        EXPECT_EQ(SeriesValue(After->second, "vardex_up", "Kept"), "");
    }
    Served.Child.Signal(SIGTERM);
    EXPECT_EQ(Served.Child.Finish(5000), 0);
}

// Idle connections and requests that trickle in a byte at a time delay no scrape past a second,
// and SIGTERM ends the program within a second while they hang on.
TEST(VardexMetrics, ClientsCannotWedgeTheServer)
{
    TTempFolder Folder;
    Folder.Write("default.cfg", "Name=Self\nType=PingMonitor\nInterval=1\nIP=127.0.0.1\n");
    TServed Served(Folder);
    ASSERT_NE(Served.Port, 0) << Served.Child.Err();
    std::vector<TFd> Idle;
    for (int I = 0; I < 50; ++I)
        Idle.push_back(Connect(Served.Port));
    std::vector<TFd> Trickling;
    for (int I = 0; I < 4; ++I)
        Trickling.push_back(Connect(Served.Port));
    const std::string Request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t Sent = 0; Sent < 12; ++Sent) {
        for (const TFd& Fd : Trickling)
            (void)send(Fd.Get(), &Request[Sent], 1, MSG_NOSIGNAL);
        const auto Scrape = Fetch(Served.Port, Sent % 2 == 0 ? "/metrics" : "/");
        ASSERT_TRUE(Scrape) << "scrape " << Sent;
        EXPECT_EQ(Scrape->first, 200);
        Served.Child.StillRunningAfter(100);
    }
    const auto Start = std::chrono::steady_clock::now();
    Served.Child.Signal(SIGTERM);
    EXPECT_EQ(Served.Child.Finish(3000), 0);
    EXPECT_LT(nettest::MillisecondsSince(Start), 1000);
}

// Under a low open-file limit, hundreds of connections held open leave the checks the
// descriptors they need: every monitor stays OK.
TEST(VardexMetrics, ConnectionsLeaveTheChecksTheirDescriptors)
{
    TTempFolder Folder;
    THttpTestServer Site(200);
    std::string List;
    for (int I = 0; I < 8; ++I)
        List += WebBlock("Shop " + std::to_string(I), Site.Url(), 1);
    Folder.Write("default.cfg", List);
    TChildProcess Check(
        "/bin/sh", { "-c", "ulimit -n 64 && exec \"$0\" --serve 127.0.0.1:0", Program }, Folder.Path());
    const int Port = ServedPort(Check);
    ASSERT_NE(Port, 0) << Check.Err();
    std::vector<TFd> Held;
    for (int Round = 0; Round < 6; ++Round) {
        for (int I = 0; I < 50; ++I)
            Held.push_back(Connect(Port));
        Check.StillRunningAfter(500);
    }
    // The checks go on while the connections are held: two rounds of them at least (a slow
    // build takes its time over them).
    for (int Wait = 0; Wait < 100 && Site.Requests() < 16; ++Wait)
        Check.StillRunningAfter(100);
    const auto Metrics = Fetch(Port, "/metrics");
    ASSERT_TRUE(Metrics);
    const std::regex Errors("\nvardex_check_errors_total\\{[^}]*\\} ([0-9]+)");
    std::vector<std::string> Counts;
    for (auto It = std::sregex_iterator(Metrics->second.begin(), Metrics->second.end(), Errors);
         It != std::sregex_iterator(); ++It)
        Counts.push_back((*It)[1]);
    EXPECT_EQ(Counts, std::vector<std::string>(8, "0")) << Metrics->second;
    EXPECT_EQ(Check.Out().find("\tERROR\t"), std::string::npos) << Check.Out();
    EXPECT_GE(Site.Requests(), 16);
    Check.Signal(SIGTERM);
    EXPECT_EQ(Check.Finish(5000), 0);
}

// Three shards of one list, scraped by one Prometheus: every monitor appears exactly once
// across the shards, and each shard has some.
TEST(VardexMetrics, ShardsSplitTheListForPrometheus)
{
    if (!HavePrometheus())
        GTEST_SKIP() << "prometheus (Debian package prometheus) is not installed";
    TTempFolder Folder;
    const std::string Closed = "http://127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/";
    std::string List;
    for (int I = 0; I < 30; ++I)
        List += WebBlock("Monitor " + std::to_string(I), Closed + std::to_string(I % 7), 1);
    Folder.Write("default.cfg", List);
    TServed One(Folder, { "--shard", "1/3" });
    TServed Two(Folder, { "--shard", "2/3" });
    TServed Three(Folder, { "--shard=3/3" });
    ASSERT_TRUE(One.Port != 0 && Two.Port != 0 && Three.Port != 0) << One.Child.Err() << Two.Child.Err();
    TChildProcess Prometheus(
        "/usr/bin/prometheus", PrometheusArgs(Folder, { One.Port, Two.Port, Three.Port }), Folder.Path());
    const int QueryPort = QueryPortOf(Prometheus);
    ASSERT_NE(QueryPort, 0) << Prometheus.Err();
    std::string Series;
    for (int I = 0; I < 150 && Series != "30"; ++I) {
        Prometheus.StillRunningAfter(100);
        Series = QueryValue(QueryPort, "count(vardex_up)");
    }
    EXPECT_EQ(Series, "30");
    EXPECT_EQ(QueryValue(QueryPort, "count(count by (monitor) (vardex_up))"), "30");
    EXPECT_EQ(QueryValue(QueryPort, "count(count by (instance) (vardex_up))"), "3");
    for (TServed* Shard : { &One, &Two, &Three }) {
        Shard->Child.Signal(SIGTERM);
        EXPECT_EQ(Shard->Child.Finish(5000), 0);
    }
    Prometheus.Signal(SIGTERM);
    EXPECT_EQ(Prometheus.Finish(20000), 0) << Prometheus.Err();
}

// The status page in a real browser: the down monitor first with its reason, a name that looks
// like markup shown as text, and a picture of it on a phone-sized screen.
TEST(VardexMetrics, StatusPageInABrowser)
{
    if (std::system("command -v chromium >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium (Debian package chromium) is not installed";
    TTempFolder Folder;
    THttpTestServer Site(200);
    const std::string Down = "http://127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/";
    Folder.Write("default.cfg",
        WebBlock("Shop", Site.Url(), 1) + WebBlock("<script>alert(1)</script>", Site.Url(), 1)
            + WebBlock("Billing", Down, 1));
    TServed Served(Folder);
    ASSERT_NE(Served.Port, 0) << Served.Child.Err();
    for (int I = 0; I < 100 && Served.Child.Out().find("Billing") == std::string::npos; ++I)
        Served.Child.StillRunningAfter(50);
    const std::string Url = "http://127.0.0.1:" + std::to_string(Served.Port) + "/";
    const std::vector<std::string> Browser = { "--headless", "--no-sandbox", "--disable-gpu",
        "--no-first-run", "--user-data-dir=" + Folder.Path("browser"), "--window-size=412,915" };
    std::vector<std::string> Dump = Browser;
    Dump.insert(Dump.end(), { "--dump-dom", Url });
    TChildProcess DumpDom("/usr/bin/chromium", Dump, Folder.Path());
    ASSERT_EQ(DumpDom.Finish(60000), 0) << DumpDom.Err();
    const std::string& Dom = DumpDom.Out();
    const size_t Billing = Dom.find("<b>Billing</b>");
    ASSERT_NE(Billing, std::string::npos) << Dom;
    EXPECT_LT(Billing, Dom.find("<b>Shop</b>"));
    EXPECT_EQ(Dom.rfind("<tr class=\"down\">", Billing), Dom.find("<tr class=\"down\">"));
    EXPECT_NE(Dom.find("Connection refused.", Billing), std::string::npos);
    // Each row's last half hour as a bar with its tooltip: red for the failing monitor, green
    // for the healthy one; the 47 before it grey, with no check.
    const auto Bars = [&Dom](const std::string& AName) {
        const size_t Cell = Dom.find("<td class=\"beats\"", Dom.find("<b>" + AName + "</b>"));
        return Cell == std::string::npos ? std::string() : Dom.substr(Cell, Dom.find("</td>", Cell) - Cell);
    };
    const std::string BillingBars = Bars("Billing"), ShopBars = Bars("Shop");
    EXPECT_NE(BillingBars.find("<i class=\"fail\" title=\""), std::string::npos) << BillingBars;
    EXPECT_NE(BillingBars.find(" failed"), std::string::npos) << BillingBars;
    EXPECT_NE(ShopBars.find("<i class=\"ok\" title=\""), std::string::npos) << ShopBars;
    EXPECT_EQ(ShopBars.find("class=\"fail\""), std::string::npos) << ShopBars;
    size_t Grey = 0;
    for (size_t At = ShopBars.find("class=\"none\""); At != std::string::npos;
         At = ShopBars.find("class=\"none\"", At + 1))
        ++Grey;
    EXPECT_TRUE(Grey == 47 || Grey == 46) << Grey; // 46 when the checks crossed a half hour
    EXPECT_NE(Dom.find("<b>&lt;script&gt;alert(1)&lt;/script&gt;</b>"), std::string::npos);
    EXPECT_EQ(Dom.find("<script"), std::string::npos);

    std::vector<std::string> Shot = Browser;
    Shot.insert(Shot.end(), { "--screenshot=" + Folder.Path("page.png"), Url });
    TChildProcess Screenshot("/usr/bin/chromium", Shot, Folder.Path());
    ASSERT_EQ(Screenshot.Finish(60000), 0) << Screenshot.Err();
    EXPECT_EQ(ReadWholeFile(Folder.Path("page.png")).substr(1, 3), "PNG");
    Served.Child.Signal(SIGTERM);
    EXPECT_EQ(Served.Child.Finish(5000), 0);
}

// A reader of the file, such as node_exporter, sees no file yet or a whole one, never a part,
// however often it looks while the passes rewrite it; and nothing else is left behind.
TEST(VardexMetrics, PrometheusFileIsReplacedWhole)
{
    TTempFolder Folder;
    std::string List;
    const std::string Closed = "http://127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/";
    for (int I = 0; I < 300; ++I)
        List += WebBlock("Monitor " + std::to_string(I), Closed + std::to_string(I), 1);
    Folder.Write("default.cfg", List);
    const std::string File = Folder.Path("vardex.prom");
    TChildProcess Check(Program, { "--watch", "--prometheus", File }, Folder.Path());
    const std::string Last = "\nvardex_build_info{";
    int Whole = 0;
    std::set<size_t> Texts;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < Deadline) {
        Check.StillRunningAfter(0);
        std::ifstream In(File, std::ios::binary);
        if (!In)
            continue;
        std::stringstream Text;
        Text << In.rdbuf();
        const std::string Read = Text.str();
        const size_t End = Read.rfind(Last);
        ASSERT_NE(End, std::string::npos) << Read.size() << " bytes: " << Read.substr(0, 200);
        ASSERT_EQ(Read.back(), '\n');
        ASSERT_EQ(Read.find('\n', End + Last.size()), Read.size() - 1);
        Texts.insert(std::hash<std::string>()(Read));
        ++Whole;
    }
    EXPECT_GT(Whole, 10);
    // Passes went by while it was read.
    EXPECT_GE(Texts.size(), 2u);
    Check.Signal(SIGTERM);
    EXPECT_EQ(Check.Finish(5000), 0) << Check.Err();
    std::set<std::string> Names;
    if (DIR* Dir = opendir(Folder.Path().c_str())) {
        while (dirent* Entry = readdir(Dir))
            Names.insert(Entry->d_name);
        closedir(Dir);
    }
    EXPECT_EQ(Names, (std::set<std::string> { ".", "..", "default.cfg", "vardex.prom" }));
    // Once, without --watch, a folder that cannot take the file is an error of its own.
    const TRun Failed
        = RunToEnd(Program, { "--prometheus", Folder.Path("missing/vardex.prom") }, Folder.Path());
    EXPECT_EQ(Failed.Status, 2);
    EXPECT_EQ(
        Failed.Err.rfind("vardex-check: cannot write " + Folder.Path("missing/vardex.prom") + ": ", 0), 0u)
        << Failed.Err;
}

// The file is written where a link points, the link kept, and nothing but a regular file is
// replaced; its labels hold no query.
TEST(VardexMetrics, PrometheusFileThroughALink)
{
    TTempFolder Folder;
    const std::string Port = std::to_string(nettest::ClosedPort());
    Folder.Write("default.cfg", WebBlock("Down", "http://u:pw@127.0.0.1:" + Port + "/x?token=abc", 1));
    Folder.Write("vardex.prom", "old\n");
    ASSERT_EQ(symlink("vardex.prom", Folder.Path("link.prom").c_str()), 0);
    ASSERT_EQ(mkfifo(Folder.Path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(RunToEnd(Program, { "--prometheus", "link.prom" }, Folder.Path()).Status, 1);
    const std::string Text = testsupport::ReadWholeFile(Folder.Path("link.prom"));
    EXPECT_NE(Text.find("target=\"http://u:***@127.0.0.1:" + Port + "/x\"} 0\n"), std::string::npos) << Text;
    const TRun R = RunToEnd(Program, { "--prometheus", "fifo" }, Folder.Path());
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Err, "vardex-check: cannot write fifo: not a regular file\n");
    struct stat Link {
    }, Fifo {};
    EXPECT_TRUE(lstat(Folder.Path("link.prom").c_str(), &Link) == 0 && S_ISLNK(Link.st_mode));
    EXPECT_TRUE(stat(Folder.Path("fifo").c_str(), &Fifo) == 0 && S_ISFIFO(Fifo.st_mode));
}

// Days left of certificates made now, with and without the warning, in lines and JSON.
TEST(VardexMetrics, CertificateDays)
{
    testsupport::TTestCertificate Short(testsupport::TCertificateKind::ckGood, 5);
    testsupport::TTestCertificate Long(testsupport::TCertificateKind::ckGood, 400, 400);
    ASSERT_TRUE(Short.Made && Long.Made);
    // Both authorities trusted.
    TTempFolder Folder;
    Folder.Write("ca.pem", ReadWholeFile(Short.CAFile) + ReadWholeFile(Long.CAFile));
    testsupport::TTrustScope Trust(Folder.Path("ca.pem"));
    const std::string Answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct TCase {
        const char* Name;
        testsupport::TTestCertificate* Certificate;
        const char* Extra;
        const char* Status;
        int Days;
    };
    const TCase Cases[] = {
        { "5 days", &Short, "", "OK", 5 },
        { "5 days, warned within 30", &Short, "CertExpiryDays=30\n", "ERROR", 5 },
        { "400 days, warned within 30", &Long, "CertExpiryDays=30\n", "OK", 400 },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const bool Json : { false, true }) {
            testsupport::THTTPSServer Server(*Case.Certificate, Answer);
            Folder.Write("default.cfg",
                WebBlock("Site", "https://localhost:" + std::to_string(Server.Port()) + "/", 0, Case.Extra));
            const TRun Run = RunToEnd(Program,
                Json ? std::vector<std::string> { "--json" } : std::vector<std::string> {}, Folder.Path());
            EXPECT_EQ(Run.Status, std::string(Case.Status) == "OK" ? 0 : 1) << Run.Out << Run.Err;
            std::string Days, Status, Reason;
            if (Json) {
                const TJsonObject Object = ParseJsonObject(Run.Out.substr(0, Run.Out.find('\n')));
                EXPECT_EQ(Object.Error, "");
                EXPECT_EQ(Object.Keys(),
                    (std::vector<std::string> {
                        "name", "kind", "target", "status", "ms", "reason", "cert_days" }));
                Days = Object["cert_days"];
                Status = Object["status"];
                Reason = Object["reason"];
            } else {
                const std::vector<std::string> Fields
                    = tooltest::Fields(Run.Out.substr(0, Run.Out.find('\n')));
                ASSERT_EQ(Fields.size(), 7u) << Run.Out;
                Days = Fields[6];
                Status = Fields[3];
                Reason = Fields[5];
            }
            EXPECT_EQ(Status, Case.Status);
            // Whole days, rounded down: a second may have passed since the certificate was made.
            EXPECT_TRUE(Days == std::to_string(Case.Days) || Days == std::to_string(Case.Days - 1)) << Days;
            if (Status == "ERROR") {
                EXPECT_EQ(Reason.rfind("Certificate expires in " + Days + " days, on ", 0), 0u) << Reason;
            }
        }
    }
}

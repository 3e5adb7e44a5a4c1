#include "monitors/MonitorKind.h"
#include "monitors/Monitors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// A new monitor of each kind has exactly the keys its description lists, in order, each at
// its default: the fields a kind names are the keys it describes.
TEST(MonitorKinds, NewMonitorsHoldTheDescribedKeysAtTheirDefaults)
{
    for (const TMonitorKind* Kind : MonitorKinds()) {
        const std::unique_ptr<TServiceMonitor> Monitor = Kind->Create();
        EXPECT_EQ(&Monitor->Kind(), Kind);
        EXPECT_EQ(FindMonitorKind(Kind->TypeKey), Kind);
        TStringList Expected;
        for (const TKeyDescription& Key : Kind->Keys)
            Expected.push_back(std::string(Key.Name) + "=" + std::string(Key.Default));
        EXPECT_EQ(Monitor->EditorSettings(), Expected) << Kind->TypeKey;
    }
    EXPECT_EQ(FindMonitorKind("pingmonitor"), nullptr);
    EXPECT_EQ(FindMonitorKind("PingMonitor "), nullptr);
    EXPECT_EQ(MonitorKinds()[2]->FindKey("certexpirydays"), &MonitorKinds()[2]->Keys[6]);
    EXPECT_EQ(MonitorKinds()[0]->FindKey("Timeout"), nullptr);
}

TEST(MonitorKinds, TargetsInEachForm)
{
    struct Row {
        TStringList Lines;
        const char* Full;
        const char* Masked;
        const char* Label;
    };
    const Row Rows[] = {
        { { "Type=PingMonitor", "IP=gw.test" }, "gw.test", "gw.test", "gw.test" },
        { { "Type=WebMonitor", "URL=https://op:pw@h.test/s?k=v#f" }, "https://op:pw@h.test/s?k=v#f",
            "https://op:***@h.test/s?k=v#f", "https://op:***@h.test/s" },
        { { "Type=TcpMonitor", "Host=::1", "Port=5432" }, "[::1]:5432", "[::1]:5432", "[::1]:5432" },
        { { "Type=TcpMonitor", "Host=[::1]", "Port=22" }, "[::1]:22", "[::1]:22", "[::1]:22" },
        { { "Type=DnsMonitor", "Query=a.test", "Record=MX", "Server=127.0.0.1:53" },
            "a.test MX @127.0.0.1:53", "a.test MX @127.0.0.1:53", "a.test MX @127.0.0.1:53" },
        { { "Type=DnsMonitor" }, "example.com A", "example.com A", "example.com A" },
    };
    for (const Row& R : Rows) {
        const std::unique_ptr<TServiceMonitor> Monitor = CreateMonitorFromSettings(R.Lines);
        ASSERT_TRUE(Monitor) << R.Full;
        EXPECT_EQ(Monitor->Target(tfFull), R.Full);
        EXPECT_EQ(Monitor->Target(tfMasked), R.Masked);
        EXPECT_EQ(Monitor->Target(tfLabel), R.Label);
    }
}

// The README's table of keys is the descriptions': a key, default or meaning changed in one
// place and not the other fails here.
TEST(MonitorKinds, ReadmeKeyTableIsTheDescriptions)
{
    std::string Types;
    for (size_t I = 0; I < MonitorKinds().size(); ++I)
        Types += (I == 0                                  ? ""
                         : I + 1 == MonitorKinds().size() ? " or "
                                                          : ", ")
            + std::string("`") + std::string(MonitorKinds()[I]->TypeKey) + "`";
    const TKeyDescription& Interval = MonitorKinds()[0]->Keys[0];
    std::vector<std::string> Expected { "| Key | Monitors | Default | Meaning |", "|---|---|---|---|",
        "| `Name` | all | `LoadedFromConfig` | the name shown in the list |",
        "| `Type` | all | (required) | " + Types
            + ", in this letter case; a block without it is not understood |",
        "| `Interval` | all | `" + std::string(Interval.Default) + "` | " + std::string(Interval.Meaning)
            + " |" };
    for (const TMonitorKind* Kind : MonitorKinds()) {
        EXPECT_EQ(Kind->Keys[0].Name, "Interval") << Kind->TypeKey;
        for (const TKeyDescription& Key : Kind->Keys.subspan(1))
            Expected.push_back("| `" + std::string(Key.Name) + "` | " + std::string(Kind->Word) + " | "
                + (Key.Default.empty() ? std::string("empty") : "`" + std::string(Key.Default) + "`") + " | "
                + std::string(Key.Meaning) + " |");
    }
    const char* Source = std::getenv("VARDEX_SOURCE_DIR");
    ASSERT_NE(Source, nullptr);
    std::ifstream Readme(std::string(Source) + "/README.md");
    std::vector<std::string> Table;
    for (std::string Line; std::getline(Readme, Line);) {
        if (Table.empty() && Line != Expected[0])
            continue;
        if (!Line.starts_with('|'))
            break;
        Table.push_back(Line);
    }
    EXPECT_EQ(Table, Expected);
}

} // namespace

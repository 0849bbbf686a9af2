// Runs every registered benchmark and prints, after Google Benchmark's own
// output, a table of our rate and the ratio to OpenSSL for each operation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"

namespace {

// A measured rate; `value` stays 0 when nothing was recorded, and PrintTable prints dashes for an
// OpenSSL rate of 0 or below instead of dividing by it.
struct Rate {
    double value = 0;
    const char* unit = "";
};

// "<op>/ours", "<op>/openssl", "BM_<op>_Ours" or "BM_<op>_OpenSSL".
bool split_name(const std::string& name, std::string& op, std::string& who) {
    // Suffixes are tried in order and the first match wins: "BM_RSA2048_Private_OpenSSL" matches
    // "_OpenSSL", so op becomes "RSA2048_Private" once "BM_" is stripped, and who becomes
    // "openssl".
    static const struct {
        const char* suffix;
        const char* who;
    } kTags[] = {
        {"/ours", "ours"}, {"/openssl", "openssl"}, {"_Ours", "ours"}, {"_OpenSSL", "openssl"}};
    for (const auto& t : kTags) {
        std::size_t n = std::strlen(t.suffix);
        // The strict `>` requires at least one character before the suffix, so a bare "/ours" is
        // rejected.
        if (name.size() > n && name.compare(name.size() - n, n, t.suffix) == 0) {
            op = name.substr(0, name.size() - n);
            if (op.rfind("BM_", 0) == 0) op = op.substr(3);
            who = t.who;
            return true;
        }
    }
    return false;
}

class TableReporter : public benchmark::ConsoleReporter {
public:
    // The console output comes first. Then each successful run is recorded under its operation
    // name. Runs stopped with SkipWithError, such as a digest OpenSSL does not offer, are dropped
    // here and leave a dash in the table.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            bool aggregate = r.run_type == Run::RT_Aggregate;
            // Runs registered with ReportAggregatesOnly reach this point only as aggregates, so
            // the median is the one kept.
            if (aggregate && r.aggregate_name != "median") continue;
            std::string op, who;
            if (!split_name(r.run_name.function_name, op, who)) continue;
            // Arguments become part of the key, as "op/args", so each argument set of a benchmark
            // gets its own row.
            if (!r.run_name.args.empty()) op += "/" + r.run_name.args;
            Rate rate;
            auto find = [&](const char* key) -> double {
                auto it = r.counters.find(key);
                return it == r.counters.end() ? 0.0 : double(it->second);
            };
            // Bytes per second win over items per second, which win over the time per iteration.
            // Bytes are shown in decimal megabytes: 1.6e9 bytes/s becomes 1600.0 MB/s.
            if (double b = find("bytes_per_second"); b > 0) {
                rate = {b / 1e6, "MB/s"};
            } else if (double it = find("items_per_second"); it > 0) {
                rate = {it, "op/s"};
            } else {
                // Divides the adjusted time, which is in the run's own unit, by that unit's
                // multiplier to get seconds: 250 µs becomes 0.00025 s, which is 4000 op/s.
                double secs =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                rate = {secs > 0 ? 1.0 / secs : 0.0, "op/s"};
            }
            // Rows follow the order each operation was first seen, not the alphabetical order of
            // the maps.
            if (order_.find(op) == order_.end()) {
                order_[op] = sequence_.size();
                sequence_.push_back(op);
            }
            // A median aggregate, when repetitions are asked for, replaces the single runs.
            (who == "ours" ? ours_ : theirs_)[op] = rate;
        }
    }

    // Only operations with a rate of ours get a row. The ratio is ours over OpenSSL's, so above 1
    // means ours is faster: 1200 MB/s against 800 MB/s gives 1.50x.
    void PrintTable() const {
        if (sequence_.empty()) return;
        std::printf("\n| Operation | Ours | OpenSSL | Ratio |\n|---|---:|---:|---:|\n");
        for (const std::string& op : sequence_) {
            auto o = ours_.find(op), t = theirs_.find(op);
            if (o == ours_.end()) continue;
            if (t == theirs_.end() || t->second.value <= 0) {
                std::printf("| %s | %.1f %s | - | - |\n", op.c_str(), o->second.value,
                            o->second.unit);
                continue;
            }
            std::printf("| %s | %.1f %s | %.1f %s | %.2fx |\n", op.c_str(), o->second.value,
                        o->second.unit, t->second.value, t->second.unit,
                        o->second.value / t->second.value);
        }
        // Pushes the table out before Shutdown and the return from main.
        std::fflush(stdout);
    }

private:
    // Only the keys are looked up; the stored index is not read.
    std::map<std::string, std::size_t> order_;
    std::vector<std::string> sequence_;
    std::map<std::string, Rate> ours_, theirs_;
};

}  // namespace

// Initialize removes Google Benchmark's own flags from argv, and any argument left over ends the
// program with status 1. The table is printed once every benchmark has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}

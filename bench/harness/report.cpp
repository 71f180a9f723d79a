/*
 * Collects measured rows, judges each against its goal and renders them as a console table or as
 * markdown. Report::add stamps a row with the load at that moment, and print and writeMarkdown
 * draw on the same helpers, so a value, ratio or verdict reads alike in both. The starting
 * conditions are taken when the Report is constructed, so it has to exist before the measuring
 * begins.
 */
#include "harness/report.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <sched.h>
#include <unistd.h>

namespace bench {

// The NaN for a zero baseline fails both ratio comparisons in met(), so such a row misses a ratio
// goal.
double Row::ratio() const { return baseline != 0 ? library / baseline : NAN; }

bool Row::met() const {
    if (!valid || !failure.empty()) return false;
    switch (goal) {
        case Goal::RatioAtLeast:
            return ratio() >= limit;
        case Goal::RatioAtMost:
            return ratio() <= limit;
        case Goal::ValueAtMost:
            return library <= limit;
        case Goal::None:
            return true;
    }
    return false;
}

std::string formatValue(double value) {
    char text[32];
    double magnitude = std::fabs(value);
    if (std::isnan(value)) return "-";
    // The bounds are tested on the magnitude from large to small, so negative values scale too:
    // 1,234,567 gives 1.23M, 12,345 gives 12.3k, 9,999 stays 9999 and 3.14159 becomes 3.14.
    if (magnitude >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
    } else if (magnitude >= 1e4) {
        std::snprintf(text, sizeof text, "%.1fk", value / 1e3);
    } else if (magnitude >= 100 || value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.3g", value);
    }
    return text;
}

namespace {

std::string goalText(const Row& row) {
    char text[48];
    switch (row.goal) {
        case Goal::RatioAtLeast:
            std::snprintf(text, sizeof text, ">= %gx", row.limit);
            break;
        case Goal::RatioAtMost:
            std::snprintf(text, sizeof text, "<= %gx", row.limit);
            break;
        case Goal::ValueAtMost:
            // A value limit is written like the figures themselves, so 20,000 shows as <= 20.0k;
            // the ratio limits above carry an x instead.
            std::snprintf(text, sizeof text, "<= %s", formatValue(row.limit).c_str());
            break;
        case Goal::None:
            return "-";
    }
    return text;
}

std::string ratioText(const Row& row) {
    if (!row.valid || row.baseline == 0 || !row.showRatio) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", row.ratio());
    return text;
}

std::string verdict(const Row& row) {
    // The order matters: an unmeasured row is n/a even with a failure set, and a failure counts as
    // missed even where the goal is None.
    if (!row.valid) return "n/a";
    if (!row.failure.empty()) return "MISSED: " + row.failure;
    if (row.goal == Goal::None) return "info";
    return row.met() ? "met" : "MISSED";
}

}  // namespace

Conditions currentConditions() {
    Conditions conditions;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &conditions.load1, &conditions.load5, &conditions.load15) != 3) {
            // An unreadable line makes all three NaN; when the file cannot be opened they keep
            // their initial 0.
            conditions.load1 = conditions.load5 = conditions.load15 = NAN;
        }
        std::fclose(file);
    }
    conditions.cpusOnline = static_cast<unsigned int>(::sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // cpusAllowed keeps its 0 when the affinity cannot be read.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        conditions.cpusAllowed = static_cast<unsigned int>(CPU_COUNT(&allowed));
    }
    return conditions;
}

std::string conditionsText(const Conditions& conditions) {
    char text[160];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f, %u CPUs online, %u of them for this process",
                  conditions.load1, conditions.load5, conditions.load15, conditions.cpusOnline, conditions.cpusAllowed);
    return text;
}

void Report::add(Row row) {
    // Overwrites any load the caller set, so a row should be added right after it was measured.
    row.load = currentConditions().load1;
    char load[32];
    std::snprintf(load, sizeof load, "load %.1f", row.load);
    row.note = row.note.empty() ? load : row.note + "; " + load;
    rows.push_back(std::move(row));
}

bool Report::print() const {
    std::printf("\nconditions: at the start %s; at the table %s\n", conditionsText(atStart).c_str(),
                conditionsText(currentConditions()).c_str());
    std::printf("\n%-4s %-66s %10s %10s %-28s %7s %-10s %s\n", "fig", "measure", "library", "baseline", "baseline is",
                "ratio", "goal", "verdict");
    bool all = true;
    for (const Row& row : rows) {
        // The temporary strings live until printf returns, which keeps their c_str() pointers
        // valid.
        std::printf("%-4s %-66s %10s %10s %-28s %7s %-10s %s\n", row.id.c_str(),
                    (row.measure + " [" + row.unit + "]").c_str(), row.valid ? formatValue(row.library).c_str() : "-",
                    formatValue(row.baseline).c_str(), row.baselineName.c_str(), ratioText(row).c_str(),
                    goalText(row).c_str(), verdict(row).c_str());
        if (!row.note.empty()) std::printf("     %s\n", row.note.c_str());
        // A row that could not be measured does not spoil the result, although met() is false for
        // it.
        all = all && (row.met() || !row.valid);
    }
    std::fflush(stdout);
    return all;
}

void Report::writeMarkdown(const std::string& path) const {
    std::ofstream out(path);
    out << "Conditions: at the start " << conditionsText(atStart) << "; at the table "
        << conditionsText(currentConditions()) << ". Each row's note ends with the 1-minute load when it was measured.\n\n";
    out << "| fig | measure | unit | library | baseline | baseline is | ratio | goal | verdict |\n";
    out << "|---|---|---|---:|---:|---|---:|---|---|\n";
    for (const Row& row : rows) {
        out << "| " << row.id << " | " << row.measure << " | " << row.unit << " | "
            << (row.valid ? formatValue(row.library) : "-") << " | " << formatValue(row.baseline) << " | "
            << row.baselineName << " | " << ratioText(row) << " | " << goalText(row) << " | " << verdict(row)
            << " |\n";
    }
    out << "\n";
    for (const Row& row : rows) {
        // Each note repeats the figure's id and measure, since it stands in a list below the table
        // and no longer beside its row.
        if (!row.note.empty()) out << "- " << row.id << " " << row.measure << ": " << row.note << "\n";
    }
}

}  // namespace bench

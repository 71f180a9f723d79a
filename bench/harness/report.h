// The figures of a run and the table that shows them beside their baselines.
#pragma once

#include <string>
#include <vector>

namespace bench {

// What a run measures and for how long.
struct Options {
    bool smoke = false;         // one tiny round of each figure, to prove it still works
    int rounds = 5;             // alternating rounds of baseline and library
    double roundSeconds = 1.0;  // length of one throughput round
    std::vector<std::string> only;  // figure ids to run; empty: all
    std::string markdownPath;       // also write the table here as markdown
    std::string dataDir;            // the curves' data files go here; empty: none
};

// The conditions a table was measured under, printed beside it: the load
// averages (1, 5, 15 minutes), the CPUs online and those this process may
// run on (fewer under taskset).
struct Conditions {
    double load1 = 0, load5 = 0, load15 = 0;
    unsigned int cpusOnline = 0;
    unsigned int cpusAllowed = 0;
};
Conditions currentConditions();
std::string conditionsText(const Conditions& conditions);

// How a figure is judged against its goal.
enum class Goal {
    RatioAtLeast,  // library / baseline >= limit (throughputs)
    RatioAtMost,   // library / baseline <= limit (costs)
    ValueAtMost,   // library <= limit, the baseline shown beside it
    None,          // shown for information only
};

struct Row {
    std::string id;        // "P1"
    std::string measure;   // what is measured
    std::string unit;      // of both values
    double library = 0;    // the library's figure
    double baseline = 0;   // the raw baseline's figure
    Goal goal = Goal::RatioAtLeast;
    double limit = 0;
    std::string baselineName;  // what the baseline is
    std::string note;          // anything the reader must know (losses, spread)
    bool valid = true;         // false: could not be measured (note says why)
    bool showRatio = true;     // false where the two values are not comparable amounts
    std::string failure;       // set when the run itself went wrong (frames lost): the goal is missed
    double load = 0;           // the 1-minute load average when the row was added

    double ratio() const;
    bool met() const;
};

class Report {
public:
    void add(Row row);
    // Prints the table; answers whether every goal was met.
    bool print() const;
    void writeMarkdown(const std::string& path) const;

private:
    std::vector<Row> rows;
    Conditions atStart = currentConditions();
};

std::string formatValue(double value);

}  // namespace bench

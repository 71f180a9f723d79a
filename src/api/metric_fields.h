// The one table of the counters' metrics: each field of MutualCounters, the
// family it is a sample of, and its labels. renderMetrics writes from it, and
// a test checks it against the fields of counters.h.
#pragma once

#include <cstddef>

namespace mutual {

struct MetricField {
    const char* field;   // the field's name in MutualCounters
    std::size_t offset;  // offsetof(MutualCounters, field)
    const char* family;  // the metric's name
    const char* labels;  // its own label pairs, or ""
    const char* help;    // the family's help; on the family's first field only
    bool gauge;          // a value that goes up and down, or a high-water mark
};

// The table, in the order the families are written; count receives its size.
const MetricField* metricFields(int* count);

}  // namespace mutual

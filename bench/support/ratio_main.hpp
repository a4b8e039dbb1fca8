// A main for Google Benchmark programs that compare our code with a baseline. Benchmarks
// come in pairs named "ours/CASE" and "baseline/CASE"; after the usual figures it prints
// each case's ratio and, as its last line, "NAME: ratio R" with R the geometric mean of the
// per-case ratios of our time over the baseline's (lower is better).
#pragma once

namespace brisvale::bench {

int runWithRatio(const char* name, int argc, char** argv);

}  // namespace brisvale::bench

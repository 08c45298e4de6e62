// Alternating comparisons: the module and another side in rounds of the
// same number of operations on each side, the side that goes first
// changing from round to round, so that both see the same state of the
// machine (and of the client and the cluster).
#ifndef VELTO_BENCH_ALTERNATING_H
#define VELTO_BENCH_ALTERNATING_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "machine_load.h"

namespace velto::bench {

/* The seconds one round took on each side. */
struct Round {
	double module = 0;
	double other = 0;
};

/* One round per iteration of state: round(module_first, &times) times
 * per_round operations on each side, the module's first when module_first,
 * and answers false, having skipped the benchmark with its error, when one
 * fails.  Sets the counters module_ns and other_counter (the mean time per
 * operation of each side) and the machine load; answers the rounds, none
 * when the benchmark was skipped. */
template <typename RunRound>
std::vector<Round> alternate_rounds(benchmark::State &state, int per_round,
				    const char *other_counter, RunRound round)
{
	std::vector<Round> rounds;
	double module_total = 0;
	double other_total = 0;
	bool module_first = true;
	MachineLoad load;
	for (auto _ : state) {
		Round times;
		if (!round(module_first, &times)) {
			return {};
		}
		module_first = !module_first;
		rounds.push_back(times);
		module_total += times.module;
		other_total += times.other;
	}
	const double ops = static_cast<double>(rounds.size()) * per_round;
	state.counters["module_ns"] = module_total / ops * 1e9;
	state.counters[other_counter] = other_total / ops * 1e9;
	load.report(state);
	return rounds;
}

/* The median over the rounds (of an even number, the upper middle one) of
 * value(round). */
template <typename Value>
double median_over(const std::vector<Round> &rounds, Value value)
{
	std::vector<double> values;
	values.reserve(rounds.size());
	for (const Round &r : rounds) {
		values.push_back(value(r));
	}
	auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), mid, values.end());
	return *mid;
}

} // namespace velto::bench

#endif

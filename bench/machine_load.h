// What the machine did while one repetition of a benchmark ran.  The
// benchmarks share the machine with other work; every repetition records
// the load so that the report can tell a slow repetition from a slow
// operation:
//   load1       the 1-minute load average at the end of the repetition
//   busy_cpus   CPUs busy over the repetition, the whole machine (from the
//               "cpu" line of /proc/stat: all but idle and iowait time)
//   own_cpus    CPUs used by this process over the repetition
#ifndef VELTO_BENCH_MACHINE_LOAD_H
#define VELTO_BENCH_MACHINE_LOAD_H

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>

namespace velto::bench {

class MachineLoad {
public:
	MachineLoad() : start_(now()) {}

	/* CPUs busy over the whole machine from the start to now. */
	double busy_cpus() const
	{
		const Sample end = now();
		return busy_between(start_, end);
	}

	/* Sets the counters of state from the start to now. */
	void report(benchmark::State &state) const
	{
		const Sample end = now();
		const double wall = end.wall - start_.wall;
		const double ticks = end.total - start_.total;
		if (wall <= 0 || ticks <= 0) {
			return;
		}
		state.counters["load1"] = end.load1;
		state.counters["busy_cpus"] = busy_between(start_, end);
		state.counters["own_cpus"] = (end.own - start_.own) / wall;
	}

private:
	struct Sample {
		double wall = 0;
		double own = 0;
		double busy = 0;
		double total = 0;
		double cpus = 0;
		double load1 = 0;
	};

	static double busy_between(const Sample &start, const Sample &end)
	{
		const double ticks = end.total - start.total;
		return ticks > 0 ? (end.busy - start.busy) / ticks * end.cpus : 0;
	}

	static double seconds(clockid_t clock)
	{
		struct timespec ts;
		clock_gettime(clock, &ts);
		return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
	}

	static Sample now()
	{
		Sample s;
		s.wall = seconds(CLOCK_MONOTONIC);
		s.own = seconds(CLOCK_PROCESS_CPUTIME_ID);
		if (FILE *f = fopen("/proc/stat", "r")) {
			unsigned long long v[8] = {};
			char line[512];
			if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
				   &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
				for (unsigned long long x : v) {
					s.total += static_cast<double>(x);
				}
				/* idle and iowait */
				s.busy = s.total - static_cast<double>(v[3] + v[4]);
			}
			while (fgets(line, sizeof(line), f) != nullptr) {
				if (line[0] == 'c' && line[1] == 'p' && line[2] == 'u') {
					s.cpus += 1;
				}
			}
			fclose(f);
		}
		if (FILE *f = fopen("/proc/loadavg", "r")) {
			if (fscanf(f, "%lf", &s.load1) != 1) {
				s.load1 = 0;
			}
			fclose(f);
		}
		return s;
	}

	Sample start_;
};

} // namespace velto::bench

#endif

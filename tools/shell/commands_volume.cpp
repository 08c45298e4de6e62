// df and statvfs.
#include <algorithm>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

void df(Session &s, Args &args)
{
	// Sizes are always shown in binary units; -h is taken as typed.
	args.flag("-h");
	// Without an argument the share's root is asked, not the current directory.
	std::string path = s.share().path(args.next_if_any().value_or("/"));
	args.done();
	DiskFree df = s.share().disk_free(path);
	uint64_t total = df.total_blocks * df.block_size;
	uint64_t free = df.free_blocks * df.block_size;
	// Free space is capped at the total, so the unsigned subtraction gives 0 instead of wrapping
	// to a huge number if more is reported free than exists.
	uint64_t used = total - std::min(free, total);
	// The percentage is a whole number rounded down, so 999 used of 1000 shows 99%. A total of 0
	// shows 0% instead of dividing by zero.
	s.out() << strprintf("%12s %12s %12s %5s  %s\n", "size", "used", "available", "use%",
			     "block size")
		<< strprintf("%12s %12s %12s %4ju%%  %s\n", human_size(total).c_str(),
			     human_size(used).c_str(), human_size(free).c_str(),
			     static_cast<uintmax_t>(total == 0 ? 0 : used * 100 / total),
			     human_size(df.block_size).c_str());
}

void statvfs(Session &s, Args &args)
{
	std::string path = s.share().path(args.next_if_any().value_or("/"));
	args.done();
	vfs_statvfs_struct st = s.share().statvfs(path);
	// Starts as seconds and is passed by address, so fs_capabilities can replace it while
	// returning the capability bits.
	timestamp_set_resolution resolution = TIMESTAMP_SET_SECONDS;
	uint32_t caps = s.share().fs_capabilities(&resolution);
	// Indexed by the numeric value of the resolution, so the order must follow the enum. The range
	// check at the end prints "unknown" for a value outside these three.
	const char *resolutions[] = {"seconds", "milliseconds", "100 nanoseconds or better"};
	s.out() << "block size:           " << st.BlockSize << "\n"
		<< "optimal transfer:     " << st.OptimalTransferSize << "\n"
		<< "total blocks:         " << st.TotalBlocks << "\n"
		<< "free blocks:          " << st.BlocksAvail << "\n"
		<< "available blocks:     " << st.UserBlocksAvail << "\n"
		<< "total file nodes:     " << st.TotalFileNodes << "\n"
		<< "free file nodes:      " << st.FreeFileNodes << "\n"
		<< "file system id:       "
		<< strprintf("0x%jx", static_cast<uintmax_t>(st.FsIdentifier)) << "\n"
		<< "case-sensitive names: "
		<< ((caps & FILE_CASE_SENSITIVE_SEARCH) != 0 ? "yes" : "no") << "\n"
		<< "case-preserved names: "
		<< ((caps & FILE_CASE_PRESERVED_NAMES) != 0 ? "yes" : "no") << "\n"
		<< "time stamps set to:   "
		<< (resolution >= 0 && resolution <= 2 ? resolutions[resolution] : "unknown")
		<< "\n";
}

} // namespace velto::shell::commands

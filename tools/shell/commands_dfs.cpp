// mkdfs and readdfs: DFS referral links.
#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

void mkdfs(Session &s, Args &args)
{
	std::string name = s.share().path(args.next("NAME"));
	std::vector<std::string> targets = args.rest("TARGET");
	s.share().create_dfs(name, targets);
}

void readdfs(Session &s, Args &args)
{
	std::string name = s.share().path(args.next("NAME"));
	args.done();
	for (const std::string &target : s.share().read_dfs(name)) {
		// Backslashes in a target are printed single rather than doubled, so \server\share stays
		// readable, while control characters in it are still escaped.
		s.out() << shown_name(target, false) << "\n";
	}
}

} // namespace velto::shell::commands

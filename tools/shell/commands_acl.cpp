// getfacl and setfacl, in the text form of acl_text.h.
#include <fcntl.h>

#include "acl_text.h"
#include "commands.h"

namespace velto::shell::commands {

void getfacl(Session &s, Args &args)
{
	SMB_ACL_TYPE_T type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : SMB_ACL_TYPE_ACCESS;
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	AclEntries acl = s.share().get_acl(path, type);
	s.out() << (acl.empty() ? "(none)" : format_acl(acl)) << "\n";
}

void setfacl(Session &s, Args &args)
{
	if (args.flag("-k")) {
		std::string dir = s.share().path(args.next("DIR"));
		args.done();
		s.share().delete_default_acl(dir);
		return;
	}
	SMB_ACL_TYPE_T type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : SMB_ACL_TYPE_ACCESS;
	std::string path = s.share().path(args.next("PATH"));
	AclEntries acl = parse_acl(args.next("ACL"));
	args.done();
	File file(s.share(), path, O_RDONLY);
	file.set_acl(type, acl);
	file.close();
}

} // namespace velto::shell::commands

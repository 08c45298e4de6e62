// getfacl and setfacl, in the text form of acl_text.h.
#include <fcntl.h>

#include "acl_text.h"
#include "commands.h"

namespace velto::shell::commands {

void getfacl(Session &s, Args &args)
{
	SMB_ACL_TYPE_T type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : SMB_ACL_TYPE_ACCESS;
	bool numeric = args.flag("-n");
	type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : type;
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	AclEntries acl = s.share().get_acl(path, type);
	s.out() << (acl.empty() ? "(none)" : format_acl(acl, numeric)) << "\n";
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
	std::optional<std::string> modify = args.option("-m");
	std::optional<std::string> remove = args.option("-x");
	type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : type;
	if (modify && remove) {
		throw UsageError("give -m or -x, not both");
	}
	std::string path = s.share().path(args.next("PATH"));
	AclEntries acl;
	if (modify || remove) {
		args.done();
		acl = s.share().get_acl(path, type);
		if (acl.empty() && type == SMB_ACL_TYPE_DEFAULT) {
			// A first default ACL starts from the directory's access ACL.
			acl = s.share().get_acl(path, SMB_ACL_TYPE_ACCESS);
		}
		acl = modify ? modify_acl(acl, *modify) : remove_from_acl(acl, *remove);
	} else {
		acl = parse_acl(args.next("ACL"));
		args.done();
	}
	File file(s.share(), path, O_RDONLY);
	file.set_acl(type, acl);
	file.close();
}

} // namespace velto::shell::commands

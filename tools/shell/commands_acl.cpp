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

namespace {

// What setfacl does to each path: set a whole ACL, modify or remove
// entries, or (-k) remove the default ACL.
struct AclChange {
	SMB_ACL_TYPE_T type;
	std::optional<std::string> modify;
	std::optional<std::string> remove;
	std::optional<AclEntries> whole;
	bool remove_default;
};

void change_acl(Session &s, const std::string &path, const AclChange &change)
{
	if (change.remove_default) {
		s.share().delete_default_acl(path);
		return;
	}
	AclEntries acl;
	if (change.whole) {
		acl = *change.whole;
	} else {
		acl = s.share().get_acl(path, change.type);
		if (acl.empty() && change.type == SMB_ACL_TYPE_DEFAULT) {
			// A first default ACL starts from the directory's access ACL.
			acl = s.share().get_acl(path, SMB_ACL_TYPE_ACCESS);
		}
		acl = change.modify ? modify_acl(acl, *change.modify)
				    : remove_from_acl(acl, *change.remove);
	}
	File file(s.share(), path, O_RDONLY);
	file.set_acl(change.type, acl);
	file.close();
}

} // namespace

void setfacl(Session &s, Args &args)
{
	bool recursive = args.flag("-R");
	AclChange change{};
	change.remove_default = args.flag("-k");
	change.type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : SMB_ACL_TYPE_ACCESS;
	change.modify = args.option("-m");
	change.remove = args.option("-x");
	change.type = args.flag("-d") ? SMB_ACL_TYPE_DEFAULT : change.type;
	recursive = args.flag("-R") || recursive;
	if (change.modify && change.remove) {
		throw UsageError("give -m or -x, not both");
	}
	std::string path = s.share().path(args.next(change.remove_default ? "DIR" : "PATH"));
	if (!change.remove_default && !change.modify && !change.remove) {
		change.whole = parse_acl(args.next("ACL"));
	}
	args.done();
	if (!recursive) {
		change_acl(s, path, change);
		return;
	}
	// Links are left alone; default ACLs are for directories only.
	bool dirs_only = change.remove_default || change.type == SMB_ACL_TYPE_DEFAULT;
	walk(s, path, [&](const std::string &each, const stat_ex &st) {
		if (!S_ISLNK(st.st_ex_mode) && (!dirs_only || S_ISDIR(st.st_ex_mode))) {
			change_acl(s, each, change);
		}
	});
}

} // namespace velto::shell::commands

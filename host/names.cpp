/*
 * Name records (smb_filename): made and copied on talloc, the path of a name
 * seen from a directory record, named streams, and the text for messages.
 */
#include "host_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

std::atomic<std::uint64_t> fname_dbg_calls{0};

} // namespace

std::uint64_t velto::internal::fname_dbg_count()
{
	return fname_dbg_calls.load();
}

extern "C" {

struct smb_filename *synthetic_smb_fname(TALLOC_CTX *mem_ctx, const char *base_name,
					 const char *stream_name, const SMB_STRUCT_STAT *psbuf,
					 NTTIME twrp, uint32_t flags)
{
	/* talloc sets no errno; a record that cannot be made is ENOMEM. */
	struct smb_filename *f = talloc_zero(mem_ctx, struct smb_filename);
	if (f == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	if ((base_name != nullptr && (f->base_name = talloc_strdup(f, base_name)) == nullptr) ||
	    (stream_name != nullptr &&
	     (f->stream_name = talloc_strdup(f, stream_name)) == nullptr)) {
		talloc_free(f);
		errno = ENOMEM;
		return nullptr;
	}
	if (psbuf != nullptr) {
		f->st = *psbuf;
	}
	f->twrp = twrp;
	f->flags = flags;
	return f;
}

struct smb_filename *cp_smb_filename_nostream(TALLOC_CTX *mem_ctx, const struct smb_filename *in)
{
	if (in == nullptr) {
		return nullptr;
	}
	return synthetic_smb_fname(mem_ctx, in->base_name, nullptr, &in->st, in->twrp, in->flags);
}

/*
 * The path of atname seen from the directory dirfsp: atname itself when the
 * directory is the connection's current directory (or "."), or when atname
 * is absolute; the directory itself for "."; else the two joined by one '/'.
 * The stream, stat record and flags come from atname.
 */
struct smb_filename *full_path_from_dirfsp_atname(TALLOC_CTX *mem_ctx,
						  const struct files_struct *dirfsp,
						  const struct smb_filename *atname)
{
	const char *dir = dirfsp->fsp_name->base_name;
	const char *name = atname->base_name;
	bool at_cwd =
	    (dirfsp->conn != nullptr && dirfsp == dirfsp->conn->cwd_fsp) || strcmp(dir, ".") == 0;
	std::string path;
	if (at_cwd || name[0] == '/') {
		path = name;
	} else if (strcmp(name, ".") == 0) {
		path = dir;
	} else {
		path = dir;
		if (path.empty() || path.back() != '/') {
			path += '/';
		}
		path += name;
	}
	return synthetic_smb_fname(mem_ctx, path.c_str(), atname->stream_name, &atname->st,
				   atname->twrp, atname->flags);
}

bool is_named_stream(const struct smb_filename *smb_fname)
{
	const char *s = smb_fname != nullptr ? smb_fname->stream_name : nullptr;
	return s != nullptr && s[0] != '\0' && strcasecmp(s, "::$DATA") != 0;
}

/* "base" or "base:stream", on talloc_tos().  Stream names usually carry
 * their leading ':' already; one is added when they do not. */
const char *smb_fname_str_dbg(const struct smb_filename *smb_fname)
{
	fname_dbg_calls.fetch_add(1, std::memory_order_relaxed);
	if (smb_fname == nullptr) {
		return "(NULL)";
	}
	const char *base = smb_fname->base_name != nullptr ? smb_fname->base_name : "";
	if (!is_named_stream(smb_fname)) {
		return talloc_strdup(talloc_tos(), base);
	}
	const char *stream = smb_fname->stream_name;
	return talloc_asprintf(talloc_tos(), "%s%s%s", base, stream[0] == ':' ? "" : ":", stream);
}

} // extern "C"

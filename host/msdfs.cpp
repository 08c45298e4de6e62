/*
 * DFS referral link text: "msdfs:" followed by the comma-separated
 * referral targets, e.g. "msdfs:server\share,other\share2".
 */
#include "host_internal.h"

#include <algorithm>
#include <random>
#include <string_view>

namespace {

constexpr std::string_view link_prefix = "msdfs:";
constexpr uint32_t referral_ttl = 600;

} // namespace

extern "C" char *msdfs_link_string(TALLOC_CTX *ctx, const struct referral *reflist,
				   size_t referral_count)
{
	if (reflist == nullptr || referral_count == 0) {
		return nullptr;
	}
	std::string text(link_prefix);
	for (size_t i = 0; i < referral_count; i++) {
		if (i > 0) {
			text += ',';
		}
		text += reflist[i].alternate_path != nullptr ? reflist[i].alternate_path : "";
	}
	return talloc_strndup(ctx, text.data(), text.size());
}

/* Targets after the prefix; each must be non-empty.  With ppreflist NULL
 * the text is only checked and counted. */
extern "C" bool parse_msdfs_symlink(TALLOC_CTX *ctx, bool shuffle_referrals, const char *target,
				    struct referral **ppreflist, size_t *prefcount)
{
	if (target == nullptr || !strnequal(target, link_prefix.data(), link_prefix.size())) {
		return false;
	}
	std::vector<std::string_view> targets;
	std::string_view rest(target + link_prefix.size());
	while (true) {
		std::size_t comma = rest.find(',');
		std::string_view t = rest.substr(0, comma);
		if (t.empty()) {
			return false;
		}
		targets.push_back(t);
		if (comma == std::string_view::npos) {
			break;
		}
		rest.remove_prefix(comma + 1);
	}
	if (shuffle_referrals) {
		thread_local std::mt19937 rng{std::random_device{}()};
		std::shuffle(targets.begin(), targets.end(), rng);
	}
	if (ppreflist != nullptr) {
		struct referral *refs = talloc_zero_array(ctx, struct referral, targets.size());
		if (refs == nullptr) {
			return false;
		}
		for (std::size_t i = 0; i < targets.size(); i++) {
			refs[i].alternate_path =
			    talloc_strndup(refs, targets[i].data(), targets[i].size());
			if (refs[i].alternate_path == nullptr) {
				talloc_free(refs);
				return false;
			}
			refs[i].proximity = 0;
			refs[i].ttl = referral_ttl;
		}
		*ppreflist = refs;
	}
	if (prefcount != nullptr) {
		*prefcount = targets.size();
	}
	return true;
}

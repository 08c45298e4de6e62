/*
 * Share configuration: an ini-style file of sections, one per share, with
 * [global] for the defaults of every share and the process-wide settings.
 *
 * Option names compare ignoring case, blanks and underscores, so
 * "Strict Allocate", "strict_allocate" and "strictallocate" are one option;
 * a parametric option is "type:option".  Lines may be indented; ';' and '#'
 * start comment lines, and " ;" an end-of-line comment.
 */
#include "host_internal.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <ini.h>

namespace {

/* Stands in for ':' in option names while inih reads a line, since inih
 * would take a ':' for the end of the name. */
constexpr char colon_stand_in = '\x1f';

/* Where an option was set: its line and its name as written. */
struct Place {
	int line;
	std::string name;
};

struct Section {
	std::string name;
	std::map<std::string, const char *> options;
	std::map<std::string, Place> places;
};

struct Config {
	std::string origin;
	Section global{"global", {}, {}};
	std::vector<Section> shares;
	/* Every value ever stored; a deque never moves its elements, so the
	 * texts handed out stay valid for the configuration's lifetime. */
	std::deque<std::string> values;
	/* Every option name a caller has asked for, normalised. */
	std::set<std::string> asked;
	/* The share of each lower-cased name, so that finding a section does
	 * not grow with the number of sections. */
	std::unordered_map<std::string, std::size_t> index;

	const char *keep(std::string value)
	{
		values.push_back(std::move(value));
		return values.back().c_str();
	}

	Section *section(std::string_view raw_name)
	{
		std::string name(raw_name);
		name.erase(0, name.find_first_not_of(" \t"));
		name.erase(name.find_last_not_of(" \t") + 1);
		if (name.empty() || strcasecmp(name.c_str(), "global") == 0) {
			return &global;
		}
		std::string key = name;
		std::transform(key.begin(), key.end(), key.begin(),
			       [](unsigned char c) { return static_cast<char>(tolower(c)); });
		auto [it, added] = index.try_emplace(std::move(key), shares.size());
		if (added) {
			shares.push_back(Section{name, {}, {}});
		}
		return &shares[it->second];
	}

	Section *share(int snum)
	{
		if (snum == -1) {
			return &global;
		}
		if (snum < 0 || static_cast<std::size_t>(snum) >= shares.size()) {
			return nullptr;
		}
		return &shares[static_cast<std::size_t>(snum)];
	}
};

std::mutex config_mutex;
std::unique_ptr<Config> config = std::make_unique<Config>();

enum class Kind { text, boolean, levels };

Kind kind_of(const std::string &key)
{
	if (key == "strictallocate" || key == "msdfsshufflereferrals") {
		return Kind::boolean;
	}
	if (key == "loglevel") {
		return Kind::levels;
	}
	return Kind::text;
}

/* Checks a value of an option the host knows; why says what is wrong. */
bool valid_value(const std::string &key, const char *value, std::string *why)
{
	bool b;
	std::vector<std::pair<int, int>> levels;
	switch (kind_of(key)) {
	case Kind::boolean:
		if (!velto::parse_bool(value, &b)) {
			*why = std::string("\"") + value + "\" is not a boolean (yes/no)";
			return false;
		}
		return true;
	case Kind::levels:
		if (!velto::internal::parse_debug_levels(value, &levels)) {
			*why = std::string("\"") + value +
			       "\" is not a debug level (like \"3\" or \"12:10 0:3\")";
			return false;
		}
		return true;
	case Kind::text:
		return true;
	}
	return true;
}

/* Feeds inih one prepared line at a time from a stream and keeps the line
 * number.  Reading stops at the first fault, so that nothing after it is
 * read: a line longer than inih takes is never held whole. */
struct Reader {
	Reader(std::istream &text, Config *config) : in(text), cfg(config) {}

	std::istream &in;
	Config *cfg;
	int line = 0;
	int error_line = 0;
	std::string error;

	void fail(std::string why)
	{
		if (error_line == 0) {
			error_line = line;
			error = std::move(why);
		}
	}
};

constexpr const char *syntax_error = "syntax error (expected \"[section]\" or \"name = value\")";

char *read_line(char *str, int num, void *stream)
{
	auto *r = static_cast<Reader *>(stream);
	if (r->error_line != 0) {
		return nullptr;
	}
	/* One byte is kept for the newline put back below. */
	r->in.getline(str, num - 1);
	std::streamsize got = r->in.gcount();
	if (r->in.fail() && (r->in.bad() || got == 0)) {
		return nullptr;
	}
	r->line++;
	if (r->in.fail()) {
		r->fail("line longer than " + std::to_string(num - 2) + " characters");
		return nullptr;
	}
	std::size_t stored = static_cast<std::size_t>(got) - (r->in.eof() ? 0 : 1);
	if (strlen(str) != stored) {
		r->fail("line holds a NUL byte");
		return nullptr;
	}
	std::string line(str, stored);
	line.erase(0, line.find_first_not_of(" \t"));
	if (!line.empty() && line.back() == '\r') {
		line.pop_back();
	}
	if (line.starts_with('[')) {
		/* A section with no options is a share all the same. */
		std::size_t end = line.find(']');
		if (end == std::string::npos) {
			r->fail(syntax_error);
		} else {
			r->cfg->section(std::string_view(line).substr(1, end - 1));
		}
	} else if (!line.empty() && !line.starts_with(';') && !line.starts_with('#')) {
		std::size_t eq = line.find('=');
		std::replace(line.begin(), eq == std::string::npos ? line.end() : line.begin() + eq,
			     ':', colon_stand_in);
		if (eq == std::string::npos) {
			r->fail(syntax_error);
		}
	}
	line += '\n';
	memcpy(str, line.c_str(), line.size() + 1);
	return str;
}

int on_option(void *user, const char *section, const char *name, const char *value)
{
	auto *r = static_cast<Reader *>(user);
	std::string option(name);
	std::replace(option.begin(), option.end(), colon_stand_in, ':');
	std::string key = velto::internal::normalise_key(option);
	std::string why;
	if (!valid_value(key, value, &why)) {
		r->fail(option + ": " + why);
		return 0;
	}
	Section *s = r->cfg->section(section);
	s->options[key] = r->cfg->keep(value);
	s->places[key] = Place{r->line, option};
	return 1;
}

const char *lookup(Config &cfg, int snum, const std::string &key)
{
	Section *s = cfg.share(snum);
	if (s != nullptr) {
		auto it = s->options.find(key);
		if (it != s->options.end()) {
			return it->second;
		}
	}
	auto it = cfg.global.options.find(key);
	return it != cfg.global.options.end() ? it->second : nullptr;
}

/* The options the host itself reads, normalised; some only when a request
 * needs them, so they cannot be told from their use. */
bool host_option(const std::string &key)
{
	static const std::set<std::string> keys = {
	    "path",     "vfsobjects", "strictallocate", "msdfsshufflereferrals",
	    "loglevel", "logfile",    "modulesdir",     "followoutsidelinks",
	};
	return keys.contains(key);
}

/* Applies the process-wide settings of a new configuration's [global]. */
bool apply_globals(Config &cfg, std::string *error)
{
	const char *log_file = lookup(cfg, -1, "logfile");
	std::string why;
	if (log_file != nullptr && !velto::set_log_file(log_file, &why)) {
		*error = cfg.origin + ": " + why;
		return false;
	}
	if (const char *levels = lookup(cfg, -1, "loglevel")) {
		velto::set_debug_levels(levels);
	}
	velto::internal::apply_env_debug_levels();
	return true;
}

} // namespace

namespace velto {

std::string internal::normalise_key(std::string_view name)
{
	std::string key;
	for (char c : name) {
		if (c != ' ' && c != '\t' && c != '_') {
			key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
		}
	}
	return key == "debuglevel" ? "loglevel" : key;
}

std::string internal::config_origin()
{
	std::lock_guard lock(config_mutex);
	return config->origin.empty() ? "(no configuration loaded)" : config->origin;
}

namespace {

bool load_config_stream(std::istream &text, const std::string &origin, std::string *error)
{
	auto cfg = std::make_unique<Config>();
	cfg->origin = origin;
	Reader reader(text, cfg.get());
	int line = ini_parse_stream(read_line, &reader, on_option, &reader);
	if (text.bad()) {
		velto::internal::report_failure(error, "cannot read " + cfg->origin + ": " +
							   strerror(errno != 0 ? errno : EIO));
		return false;
	}
	if (line != 0 || reader.error_line != 0) {
		if (line < 0) {
			velto::internal::report_failure(error, cfg->origin +
								   ": out of memory while parsing");
		} else if (reader.error_line != 0 && (line == 0 || reader.error_line <= line)) {
			velto::internal::report_failure(error,
							cfg->origin + ":" +
							    std::to_string(reader.error_line) +
							    ": " + reader.error);
		} else {
			velto::internal::report_failure(error, cfg->origin + ":" +
								   std::to_string(line) + ": " +
								   syntax_error);
		}
		return false;
	}
	std::string why;
	if (!apply_globals(*cfg, &why)) {
		velto::internal::report_failure(error, why);
		return false;
	}
	std::lock_guard lock(config_mutex);
	config = std::move(cfg);
	return true;
}

} // namespace

bool load_config_text(const std::string &text, const char *origin, std::string *error)
{
	std::istringstream in(text);
	return load_config_stream(in, origin != nullptr ? origin : "(text)", error);
}

bool load_config(const char *path, std::string *error)
{
	if (path == nullptr) {
		path = getenv("VELTO_CONFIG");
	}
	if (path == nullptr || *path == '\0') {
		velto::internal::report_failure(
		    error, "no configuration file given and VELTO_CONFIG is not set");
		return false;
	}
	/* A directory, a device or a fifo is refused before it is read: a
	 * read of /dev/zero would never end. */
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		velto::internal::report_failure(error, std::string("cannot read ") + path + ": " +
							   strerror(errno));
		if (fd >= 0) {
			close(fd);
		}
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		velto::internal::report_failure(error, std::string(path) +
							   (S_ISDIR(st.st_mode)
								? " is a directory"
								: " is not a regular file") +
							   ", not a configuration file");
		return false;
	}
	/* Read as it is parsed; the buffer owns the descriptor. */
	__gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in);
	std::istream in(&buf);
	errno = 0;
	return load_config_stream(in, path, error);
}

std::vector<std::string> unknown_options(int snum)
{
	std::lock_guard lock(config_mutex);
	std::vector<std::string> warnings;
	std::vector<const Section *> sections{&config->global};
	if (snum >= 0 && config->share(snum) != nullptr) {
		sections.push_back(config->share(snum));
	}
	for (const Section *s : sections) {
		for (const auto &[key, place] : s->places) {
			std::size_t colon = key.find(':');
			/* A parametric option is its module's to read: it is
			 * unknown when the module asked for others of its type but
			 * not for it, at connect. */
			std::string type = key.substr(0, colon + 1);
			auto of_type = [&type](const std::string &asked) {
				return asked.starts_with(type);
			};
			bool unknown = colon == std::string::npos
					   ? !host_option(key)
					   : !config->asked.contains(key) &&
						 std::any_of(config->asked.begin(),
							     config->asked.end(), of_type);
			if (unknown) {
				warnings.push_back(config->origin + ":" +
						   std::to_string(place.line) +
						   ": unknown option '" + place.name + "' in [" +
						   s->name + "] (ignored)");
			}
		}
	}
	return warnings;
}

void unload_config()
{
	std::lock_guard lock(config_mutex);
	config = std::make_unique<Config>();
}

int share_number(const char *name)
{
	std::lock_guard lock(config_mutex);
	for (std::size_t i = 0; name != nullptr && i < config->shares.size(); i++) {
		if (strcasecmp(config->shares[i].name.c_str(), name) == 0) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

std::vector<std::string> share_names()
{
	std::lock_guard lock(config_mutex);
	std::vector<std::string> names;
	for (const Section &s : config->shares) {
		names.push_back(s.name);
	}
	return names;
}

const char *share_option(int snum, const char *name, const char *def)
{
	std::string key = internal::normalise_key(name);
	std::lock_guard lock(config_mutex);
	config->asked.insert(key);
	const char *value = lookup(*config, snum, key);
	return value != nullptr ? value : def;
}

bool parse_bool(const char *text, bool *value)
{
	static constexpr std::pair<const char *, bool> words[] = {
	    {"yes", true}, {"true", true},   {"1", true},  {"on", true},
	    {"no", false}, {"false", false}, {"0", false}, {"off", false},
	};
	for (auto [word, b] : words) {
		if (text != nullptr && strcasecmp(text, word) == 0) {
			*value = b;
			return true;
		}
	}
	return false;
}

bool share_bool(int snum, const char *name, bool def)
{
	bool value = def;
	return parse_bool(share_option(snum, name, nullptr), &value) ? value : def;
}

} // namespace velto

extern "C" {

const char *lp_parm_const_string(int snum, const char *type, const char *option, const char *def)
{
	return velto::share_option(snum, (std::string(type) + ":" + option).c_str(), def);
}

bool lp_do_parameter(int snum, const char *pszParmName, const char *pszParmValue)
{
	std::string key = velto::internal::normalise_key(pszParmName);
	std::string why;
	if (!valid_value(key, pszParmValue, &why)) {
		DEBUG(0, "%s: %s\n", pszParmName, why.c_str());
		return false;
	}
	{
		std::lock_guard lock(config_mutex);
		Section *s = config->share(snum);
		if (s == nullptr) {
			DEBUG(0, "no share number %d for option %s\n", snum, pszParmName);
			return false;
		}
		s->options[key] = config->keep(pszParmValue);
	}
	if (snum == -1 && key == "loglevel") {
		velto::set_debug_levels(pszParmValue);
	} else if (snum == -1 && key == "logfile") {
		return velto::set_log_file(pszParmValue, nullptr);
	}
	return true;
}

bool lp_strict_allocate(int snum)
{
	return velto::share_bool(snum, "strict allocate", false);
}

bool lp_msdfs_shuffle_referrals(int snum)
{
	return velto::share_bool(snum, "msdfs shuffle referrals", false);
}

} // extern "C"

// Settings outside the command line and the support-file search path.
//
// A setting has one name, used as the environment variable and as the key of the
// [Rowan] section of the settings file rowan.ini (ROWAN_CONFIG_DIR, default /etc/rowan);
// the environment wins. Registry values live in two INI-format registry files, tried in
// order: /etc/rowan/registry.ini (machine), then ~/.config/rowan/registry.ini (user); a key
// path "Software\Rowan\<sub-key>" is a section and a value name a key; a value written as
// "dword:<8 hex digits>" is a 32-bit number, anything else text.
//
// Support files are searched only in the install and configured directories, never in
// the current directory or along PATH: the catalog's search directory, the directory of
// the engine library, ROWAN_DIR/<share> (when the catalog asks for it), the engine
// library's ../share/rowan/<class>, the registered install location, and the directories
// of ROWAN_SHARE_DIR, ROWAN_DATA_DIR and ROWAN_LIB_DIR. <class> is chosen by the file's
// extension: .sql -> scripts, .jar and .zip -> java, .so -> lib, others none.
//
// Thread-safety: the readers keep no state of their own and may run on any thread; the
// search reads catalog fields that do not change after start-up.
#pragma once

#include <cstddef>
#include <cstdint>

// Setting names (environment variables and rowan.ini keys).
inline constexpr const char* CFG_ENGINE_DIR = "ROWAN_DIR";
inline constexpr const char* CFG_SHARE_DIR = "ROWAN_SHARE_DIR";
inline constexpr const char* CFG_DATA_DIR = "ROWAN_DATA_DIR";
inline constexpr const char* CFG_LIB_DIR = "ROWAN_LIB_DIR";
inline constexpr const char* CFG_LANGUAGE = "ROWAN_LANGUAGE";
inline constexpr const char* CFG_DEFAULT_PARAMETERS = "ROWAN_DEFAULT_PARAMETERS";
inline constexpr const char* CFG_MESSAGE_LOG = "ROWAN_MESSAGE_LOG";
// Registry sub-key and value of the install location.
inline constexpr const char* CFG_INSTALL_SUBKEY = "Rowan";
inline constexpr const char* CFG_INSTALL_VALUE = "Location";

// The setting's value from the environment, else from rowan.ini; nullptr when it is
// empty in both places.
char* cfg_get_env_or_ini(const char* name, char* buffer, size_t size);
// 1 when a text (number) value was read from the first registry file that has it with
// that kind, else 0.
int cfg_get_registry_string(const char* sub_key, const char* value_name, char* buffer, size_t size);
int cfg_get_registry_dword(const char* sub_key, const char* value_name, uint32_t* out);

// Length of the full path of the support file (copied when it fits with its NUL), 0 when
// it is nowhere on the search path (the buffer then holds an empty string).
size_t path_find_file(const char* name, char* buffer, size_t size);
// With a list: only names with an accepted extension (.jar .zip .class .so) along the
// semicolon-separated directories; without one, path_find_file.
size_t path_find_in_list(const char* name, const char* list, char* buffer, size_t size);
// The path the file would have in the install location (else beside the engine library).
size_t path_install_file(const char* name, char* buffer, size_t size);
// As path_install_file, but ROWAN_DIR takes precedence when set.
size_t path_locate_by_env(const char* name, char* buffer, size_t size);
// True when the English message catalog is found.
bool path_support_file_present();

// Directory iteration over the matches of a pattern (a directory and a file-name pattern).
struct FileSearch;
FileSearch* path_find_first(const char* pattern);
FileSearch* path_find_next(FileSearch* search);  // nullptr at the end
const char* path_find_name(const FileSearch* search);  // the current match's file name
void path_find_close(FileSearch* search);

// Creates a new empty file (mode 0600, O_EXCL|O_NOFOLLOW) in the per-instance temporary
// directory $TMPDIR/rowan-<uid>/ (made 0700 and checked to be ours) and writes its path;
// returns the path's length, 0 on failure.
size_t path_temp_file_name(char* buffer, size_t size, const char* prefix);
// The per-instance temporary directory, created when missing; 0 on failure.
size_t path_temp_directory(char* buffer, size_t size);

// The directory of the engine library (or of the executable it is linked into).
size_t path_module_directory(char* buffer, size_t size);

// Test hooks: replace the settings file and the two registry files (nullptr = default).
void test_cfg_set_files(const char* ini_file, const char* machine_registry,
                        const char* user_registry);
// Test hook: the directory path_module_directory answers (nullptr = the real one).
void test_path_set_module_directory(const char* directory);

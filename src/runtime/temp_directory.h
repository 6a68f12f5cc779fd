// The temporary directory the environment names: the first of ROWAN_TMPDIR, TMPDIR, TMP,
// TEMP and TEMPDIR that is set and not empty. The file layer makes its temporary files
// below it; the server property of the temporary directory reports it.
//
// Thread-safety: reads the environment only (no setenv may run at the same time).
#pragma once

// The directory text (owned by the environment), or nullptr when none is set.
const char* file_temp_dir_from_env();

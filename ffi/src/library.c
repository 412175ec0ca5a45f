/* The shared library's own translation unit: everything it exports is linked in whole from
 * the export module and Oniguruma. */
#include "vemo_ffi.h"

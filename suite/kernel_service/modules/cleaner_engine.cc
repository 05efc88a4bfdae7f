// "CleanerEngine": the user's junk files. The engine itself, its walks and its places live in
// cleaner/, where the tests reach them too.
#include "suite/kernel_service/cleaner/cleaner_engine.h"

using kernel::cleaner::CleanerEngine;
VELTO_KERNEL_MODULE(CleanerEngine)

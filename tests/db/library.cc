/*
 * Supplies random_name, which managed_file uses for fresh file names.
 */
#include "library.h"

#include "base/uuid.h"

namespace testlib {

std::string Library::random_name() { return base::uid(); }

}  // namespace testlib

/*
 * Holds RecordingOpener's failure path, raising the caller-set message through base::fail.
 */
#include "platform/opener.h"

#include "base/error.h"

namespace platform {
void RecordingOpener::throw_failure() { base::fail(fail_with); }
}  // namespace platform

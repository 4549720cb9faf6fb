#pragma once
// The start-up probation of a self-update: after an update the new executable
// must prove itself, and a crash loop restores the previous one from its
// backup.

namespace tlvn::handover {

// True when start-up may go on; false only when a crash loop was just
// detected and the previous executable restored (the caller then exits with
// 70 so that the service manager starts the restored one). A missing backup
// or a failed restore gives true.
//
// This build has no self-update, so no update marker or backup is ever
// written and there is never anything to restore.
[[nodiscard]] inline bool recover_from_crash_loop() { return true; }

}  // namespace tlvn::handover

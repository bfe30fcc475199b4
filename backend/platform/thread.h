#pragma once

// Scheduling of the calling thread.

namespace brightwren::platform {

// Lets every thread of normal priority run first: for work that makes later
// reads quicker and that nobody waits for. Does nothing where threads have
// no priority of their own.
void LowerThisThreadsPriority();

}  // namespace brightwren::platform

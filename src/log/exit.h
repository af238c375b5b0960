#pragma once
// Ending the process from any thread. ExitProcess runs the registered flushers (the logger
// registers its writers), flushes standard output and error and then ends the process
// with _exit: static destructors never run while other threads still use what they free.
// Use it for every deliberate end of the process (fatal log, `exit`, compile errors).
namespace zarn {

[[noreturn]] void ExitProcess(int status);

// Registers a function ExitProcess calls first (in registration order). Registration is
// meant for start-up; a function must not wait on threads that may themselves be exiting.
void OnProcessExit(void (*fn)());

}  // namespace zarn

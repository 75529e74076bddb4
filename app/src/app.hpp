#pragma once
// The program from its arguments to its exit status: the runtime, the main
// task (start-up, event loop, shutdown) and the error print.
namespace tapewatch::tui {

// Exit status: 0 after a normal stop, help or version; 1 after a start-up
// error (printed to standard error); 2 after a usage error; FATAL_STATUS when
// the runtime cannot be built or the main task fails unexpectedly.
inline constexpr int FATAL_STATUS = 101;

int run_program(int argc, char** argv);

}  // namespace tapewatch::tui

#pragma once

namespace nimbrel::cli {

// The live dashboard's hold on the terminal: the alternate screen with the cursor hidden and,
// when standard input is a terminal, keys read one at a time without echo and without waiting.
// Leaving puts everything back as it was: the cursor, the screen, standard input's terminal
// attributes and its file status flags. An interrupt (SIGINT, SIGTERM) leaves the same way and
// ends the process with status 0 at once; every other signal that ends the process (the
// real-time ones, and a fault signal another process sent, among them), and std::terminate,
// leave first and then end it as they would have. Ctrl-Z leaves while the process is stopped and
// takes the terminal again when it is continued.
namespace TerminalMode {

// Enters the mode and installs the signal handlers, on the thread that draws the frames: a
// signal is handled there. Once per process.
void enter();
// Leaves the mode; safe to call more than once.
void leave();
// Whether standard input was a terminal when the mode was entered.
bool stdinIsTerminal();

}  // namespace TerminalMode
}  // namespace nimbrel::cli

// The program's entry: the command line's modes, the sessions started before the window opens,
// the window's run, and the ordered stop of every worker afterwards.
#pragma once

namespace pomeli {

// The process's exit status: 0 after a normal end (also after writing the desktop entry), 1 when
// the program could not do its part (desktop entry, worker start, worker stop), 2 when the user
// gave it something wrong (arguments, passphrase input, trust root) or a program directory
// cannot be created. Every failure is one line on standard error.
int app_main(int argc, char** argv);

// The names the desktop knows the running program by: its application name and its desktop
// file. Called once the application object exists.
void name_application();

} // namespace pomeli

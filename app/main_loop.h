// The main loop: one turn every 8 ms between start-up and shutdown, polling the five sockets and
// draining those with input, then the timed work.
#pragma once

// Turns while `running` is 1.
void main_loop_run(void);
void main_loop_turn(void);

// Asks the loop to end at its next turn, as a quit request does. Any thread, and signal-safe.
void main_request_quit(void);

// Folds the statistics into the settings and writes the settings file.
void main_save_settings(void);
